/*
 * One thread runs serve(), which polls a wake pipe, the listening socket and every client, and
 * passes each packet to take(). Only that thread adds or removes clients, so it may read the list
 * without the lock; other threads lock mutex_ to walk it. Destructor and hang_up() set a flag
 * under the lock and then write a byte to the pipe to get the thread out of poll. Waiters sleep on
 * changed_, which is notified on each command, attach and hang-up.
 */
#include "htest/fake_supplicant.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "base/retry_eintr.h"

namespace htest {

FakeSupplicant::FakeSupplicant(const std::string& path) : listener_(path, SOCK_SEQPACKET) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  wake_read_.reset(ends[0]);
  wake_write_.reset(ends[1]);
  // Started last, because serve() polls the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

FakeSupplicant::~FakeSupplicant() {
  {
    std::lock_guard lock(mutex_);
    // Set before the byte is written, so the woken thread is sure to see it.
    stopping_ = true;
  }
  const char byte = 0;
  (void)!write(wake_write_.get(), &byte, 1);
  thread_.join();
}

void FakeSupplicant::on_command(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeSupplicant::set_attach(std::string answer, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  attach_answer_ = std::move(answer);
  attach_delay_ = delay;
}

size_t FakeSupplicant::send_event(const std::string& text) {
  std::lock_guard lock(mutex_);
  size_t sent = 0;
  for (const Client& client : clients_) {
    if (client.monitor && ::send(client.fd.get(), text.data(), text.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(text.size())) {
      ++sent;
    }
  }
  return sent;
}

std::vector<std::string> FakeSupplicant::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool FakeSupplicant::wait_commands(std::string_view command, size_t count,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Repeats count: waiting for 2 needs the same command to have come twice since the start.
    return static_cast<size_t>(std::count(commands_.begin(), commands_.end(), command)) >= count;
  });
}

size_t FakeSupplicant::attaches() const {
  std::lock_guard lock(mutex_);
  return attaches_;
}

void FakeSupplicant::hang_up() {
  std::unique_lock lock(mutex_);
  hang_up_ = true;
  const char byte = 0;
  (void)!write(wake_write_.get(), &byte, 1);
  // Returns once serve() has dropped the clients. A handler must not call this: it runs on the
  // very thread being waited for.
  changed_.wait(lock, [&] { return !hang_up_ || stopping_; });
}

bool FakeSupplicant::pause(std::chrono::milliseconds time) {
  pollfd wake{wake_read_.get(), POLLIN, 0};
  // True when the whole time passed, false when woken early. The byte stays in the pipe, so
  // serve() still finds it and acts on the flag.
  return time.count() <= 0 || poll(&wake, 1, static_cast<int>(time.count())) == 0;
}

void FakeSupplicant::take(Client& client, const std::string& packet) {
  std::unique_lock lock(mutex_);
  if (packet == "ATTACH") {
    const std::string answer = attach_answer_;
    const auto delay = attach_delay_;
    // Unlocked for the delay so other threads can go on; the answer was copied, so a later
    // set_attach() affects only later attaches. Other connections wait meanwhile, as this is the
    // serving thread.
    lock.unlock();
    if (!pause(delay)) return;
    // Answered and marked at once: an event goes out before the answer or after it, never
    // between.
    lock.lock();
    ::send(client.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    client.monitor = true;
    ++attaches_;
    changed_.notify_all();
    return;
  }
  commands_.push_back(packet);
  changed_.notify_all();
  // The handler is copied and run unlocked, so it may call commands() or send_event(), which take
  // the same non-recursive mutex.
  const Handler handler = handler_;
  lock.unlock();
  const Answer answer = handler ? handler(packet) : Answer{"OK", std::nullopt};
  if (answer.reply) {
    ::send(client.fd.get(), answer.reply->data(), answer.reply->size(), MSG_NOSIGNAL);
  }
  // Sent after the reply, and to monitors only, so the commanding connection gets it only if it
  // has attached.
  if (answer.event) send_event(*answer.event);
}

void FakeSupplicant::serve() {
  std::string packet;
  while (true) {
    std::vector<pollfd> ready{{wake_read_.get(), POLLIN, 0}, {listener_.listening_socket(), POLLIN, 0}};
    // Client i sits at ready[i + 2], behind the pipe and the listener.
    for (const Client& client : clients_) ready.push_back({client.fd.get(), POLLIN, 0});
    if (base::retry_eintr([&] { return poll(ready.data(), ready.size(), -1); }) < 0) return;
    if (ready[0].revents != 0) {
      char bytes[16];
      (void)!read(wake_read_.get(), bytes, sizeof bytes);
      std::lock_guard lock(mutex_);
      if (stopping_) {
        clients_.clear();
        changed_.notify_all();
        return;
      }
      if (hang_up_) {
        clients_.clear();
        hang_up_ = false;
        changed_.notify_all();
        continue;
      }
    }
    if (ready[1].revents != 0) {
      base::unique_fd fd(accept4(listener_.listening_socket(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.valid()) {
        std::lock_guard lock(mutex_);
        clients_.push_back({std::move(fd), false});
      }
      continue;
    }
    for (size_t i = 2; i < ready.size(); ++i) {
      if (ready[i].revents == 0) continue;
      Client& client = clients_[i - 2];
      packet.resize(1 << 16);
      const ssize_t n = recv(client.fd.get(), packet.data(), packet.size(), MSG_DONTWAIT);
      if (n <= 0) {
        std::lock_guard lock(mutex_);
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i - 2));
        // Erasing shifts the later clients, so the indices in ready no longer match; poll again.
        break;
      }
      packet.resize(static_cast<size_t>(n));
      take(client, packet);
      break;
    }
  }
}

}  // namespace htest
