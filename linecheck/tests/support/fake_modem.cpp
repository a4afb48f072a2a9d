/*
 * Plays a modem on the master side of a pty: the channel's thread cuts the input into commands at
 * each CR, records them and queues the answers in due_, which send_due() empties in order. Tests
 * set scripts, delays and the default reply from their own thread; mutex_ guards these and the
 * command list, so a change counts for commands answered after it. due_ and pending_ are used by
 * the channel's thread alone and need no lock.
 */
#include "fake_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "modem/at.h"
#include "modem/modem.h"
#include "platform/clock.h"

namespace linecheck_test {

std::string reply_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "\r\n" + l + "\r\n";
  return out;
}

ModemChannel::ModemChannel(const htest::HandsetRoot& root, const std::string& node)
    : default_reply_(reply_lines({"OK"})) {
  const std::filesystem::path link = root.path(node);
  std::filesystem::create_directories(link.parent_path());
  // create_symlink() fails where the name exists, so a link left by an earlier channel goes first.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(pty_.slave_name(), link);
  if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, since run() polls stop_[0] at once.
  thread_ = std::thread([this] { run(); });
}

ModemChannel::~ModemChannel() {
  const char byte = 0;
  // Wakes the thread even from a poll without time-out. Answers still in due_ are dropped.
  [[maybe_unused]] const ssize_t n = write(stop_[1], &byte, 1);
  thread_.join();
  close(stop_[0]);
  close(stop_[1]);
}

void ModemChannel::reply(const std::string& command, const std::string& bytes) {
  script(command, [bytes](int) { return bytes; });
}

void ModemChannel::script(const std::string& command, std::function<std::string(int)> bytes) {
  std::lock_guard lock(mutex_);
  scripts_[command] = std::move(bytes);
}

void ModemChannel::delay(const std::string& command, std::chrono::milliseconds program_time) {
  std::lock_guard lock(mutex_);
  delays_[command] = program_time;
}

void ModemChannel::default_reply(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  default_reply_ = bytes;
}

void ModemChannel::send(const std::string& bytes) { pty_.write_master(bytes); }

std::vector<std::string> ModemChannel::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool ModemChannel::wait_command(const std::string& command, int times,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts every arrival since the channel was made, so waiting for a second one needs times = 2
  // even after a first wait succeeded.
  return arrived_.wait_for(lock, timeout, [&] {
    return std::count(commands_.begin(), commands_.end(), command) >= times;
  });
}

int ModemChannel::unread() const {
  int n = 0;
  ioctl(pty_.slave(), FIONREAD, &n);
  return n;
}

void ModemChannel::answer(const std::string& command) {
  std::string bytes;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    // Counted before the command is added, so a script gets 0 on the first arrival.
    const int arrival =
        static_cast<int>(std::count(commands_.begin(), commands_.end(), command));
    commands_.push_back(command);
    const auto it = scripts_.find(command);
    // The script runs with mutex_ held, so it must not call commands(), reply() or another member
    // that locks it.
    bytes = it != scripts_.end() ? it->second(arrival) : default_reply_;
    if (const auto d = delays_.find(command); d != delays_.end()) delay = d->second;
  }
  arrived_.notify_all();
  // A command with an empty reply is still recorded, but its delay holds nothing back.
  if (bytes.empty()) return;
  auto at = std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                platform::real_duration(delay));
  // Keeps due_ sorted by time: if the answer ahead is due at 300 ms and this one at 10 ms, this
  // one moves to 300 ms.
  if (!due_.empty()) at = std::max(at, due_.back().at);
  due_.push_back({at, std::move(bytes)});
}

int ModemChannel::send_due() {
  while (!due_.empty()) {
    const auto left = due_.front().at - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) {
      // Rounded up: 0.4 ms cut down to 0 would make poll return at once, over and over, until the
      // time came.
      return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pty_.write_master(due_.front().bytes);
    due_.pop_front();
  }
  return -1;
}

void ModemChannel::run() {
  pollfd fds[2] = {{pty_.master(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, send_due()) <= 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    char buf[512];
    const ssize_t n = read(pty_.master(), buf, sizeof buf);
    if (n <= 0) continue;
    pending_.append(buf, static_cast<size_t>(n));
    // One read may hold several commands or part of one: "AT\rAT+C" answers "AT" and keeps "AT+C"
    // until its CR comes.
    for (size_t cr; (cr = pending_.find('\r')) != std::string::npos;) {
      const std::string command = pending_.substr(0, cr);
      pending_.erase(0, cr + 1);
      answer(command);
    }
  }
}

void close_modem_channels() {
  for (std::atomic<int>& fd : linecheck::modem_fds) {
    if (fd >= 0) {
      // Done while the descriptor is still open, as a closed number may be given to another file.
      linecheck::at_channel_forget(fd);
      close(fd);
    }
    fd = -1;
  }
  linecheck::modem_fd_count = 0;
  linecheck::modem_ready = 0;
  for (char* text : {linecheck::modem_version, linecheck::cali_info, linecheck::cali_info1,
                     linecheck::cali_info2, linecheck::imei1, linecheck::imei2}) {
    text[0] = '\0';
  }
}

}  // namespace linecheck_test
