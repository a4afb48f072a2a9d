/*
 * Carries text packets between a fake and its peer in one of two modes. Until start_callbacks
 * runs, receive reads the socket on the caller's thread. Afterwards read_loop is the socket's only
 * reader: it sorts packets into replies_, which receive takes from, and callbacks_, which
 * deliver_loop hands out. Both queues and the end flags are guarded by mutex_ and announced
 * through changed_. Replies carry no identifier, so callers must make one call at a time.
 */
#include "wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/retry_eintr.h"

namespace fakes {

namespace {

// The receive buffer's size; the rest of a longer packet would be dropped by recv.
constexpr size_t kMaxPacket = 1 << 16;

std::string socket_path(const std::string& name) {
  const char* root = std::getenv("HANDSET_ROOT");
  std::string path = root != nullptr ? root : "";
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/dev/socket/hal-" + name;
}

}  // namespace

// The whole text must be the number: "12" gives 12, while "12 ", "+3", an empty text or an
// overflowing value gives -5. A genuine reply of -5 looks the same.
int reply_value(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return -5;
  return value;
}

bool Wire::connect() {
  if (fd_ >= 0) return true;
  const std::string path = socket_path(name_);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, which leaves room for the terminating zero that the cleared addr
  // supplies.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  std::lock_guard lock(mutex_);
  // Clears what an earlier close() set; otherwise new threads would stop at once.
  ended_ = false;
  closing_ = false;
  return true;
}

bool Wire::send(std::string_view text) {
  if (fd_ < 0) return false;
  // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that
  // could end the process.
  return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

int Wire::call(std::string_view text) {
  if (!send(text)) return -5;
  std::string packet;
  while (true) {
    const int got = receive(packet);
    if (got == 0) return -5;
    // After an interrupted wait (-1) the loop only waits again, since the text has already been
    // sent.
    if (got == 1) return reply_value(packet);
  }
}

int Wire::receive(std::string& packet) {
  if (threaded_) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !replies_.empty() || ended_; });
    // Replies queued before the connection ended are still handed out; 0 comes only once none is
    // left.
    if (replies_.empty()) return 0;
    packet = std::move(replies_.front());
    replies_.pop_front();
    return 1;
  }
  if (fd_ < 0) return 0;
  while (true) {
    // The wait is in poll because a signal handler always interrupts it, whereas recv may be
    // restarted. The recv below therefore does not block, and EAGAIN leads back here.
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) return -1;
      return 0;
    }
    packet.resize(kMaxPacket);
    const ssize_t got =
        base::retry_eintr([&] { return recv(fd_, packet.data(), packet.size(), MSG_DONTWAIT); });
    if (got < 0 && errno == EAGAIN) continue;
    if (got <= 0) return 0;
    packet.resize(static_cast<size_t>(got));
    return 1;
  }
}

bool Wire::receive_waiting(std::string& packet) {
  if (threaded_) {
    std::lock_guard lock(mutex_);
    if (replies_.empty()) return false;
    packet = std::move(replies_.front());
    replies_.pop_front();
    return true;
  }
  if (fd_ < 0) return false;
  packet.resize(kMaxPacket);
  const ssize_t got = recv(fd_, packet.data(), packet.size(), MSG_DONTWAIT);
  // A closed connection also gives false here; the next receive reports it.
  if (got <= 0) return false;
  packet.resize(static_cast<size_t>(got));
  return true;
}

void Wire::start_callbacks(Callback on_callback) {
  if (fd_ < 0 || threaded_) return;
  on_callback_ = std::move(on_callback);
  // Set before the threads start, as is the callback they use.
  threaded_ = true;
  reader_ = std::thread([this] { read_loop(); });
  deliverer_ = std::thread([this] { deliver_loop(); });
}

void Wire::read_loop() {
  std::string packet;
  while (true) {
    packet.resize(kMaxPacket);
    const ssize_t got =
        base::retry_eintr([&] { return recv(fd_, packet.data(), packet.size(), 0); });
    // Locked only after recv returns, so that a blocked read does not hold up receive or close.
    std::lock_guard lock(mutex_);
    if (got <= 0 || ended_) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    packet.resize(static_cast<size_t>(got));
    if (packet.starts_with("cb ")) {
      callbacks_.push_back(packet.substr(3));
    } else {
      replies_.push_back(packet);
    }
    // A caller in receive and deliver_loop wait on the same condition, so waking just one could
    // wake the wrong one.
    changed_.notify_all();
  }
}

void Wire::deliver_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return !callbacks_.empty() || ended_ || closing_; });
    // After the peer hangs up, what it sent before is still delivered; after close(), nothing.
    if (closing_ || callbacks_.empty()) return;
    const std::string text = std::move(callbacks_.front());
    callbacks_.pop_front();
    // Unlocked while the callback runs, so packets keep being queued and replies can still be
    // taken.
    lock.unlock();
    const size_t blank = text.find(' ');
    const std::string_view all(text);
    on_callback_(all.substr(0, blank),
                 blank == std::string::npos ? std::string_view() : all.substr(blank + 1));
    lock.lock();
  }
}

void Wire::close() {
  if (fd_ < 0) return;
  if (threaded_) {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      closing_ = true;
      changed_.notify_all();
    }
    // Wakes a reader blocked in recv. The lock is released by now, because both loops need it to
    // finish before the joins; the descriptor is closed only after them, when no thread uses it.
    shutdown(fd_, SHUT_RDWR);
    reader_.join();
    deliverer_.join();
    threaded_ = false;
    on_callback_ = nullptr;
  }
  ::close(fd_);
  fd_ = -1;
  std::lock_guard lock(mutex_);
  replies_.clear();
  callbacks_.clear();
}

}  // namespace fakes
