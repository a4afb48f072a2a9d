// Request devices: a sequenced-packet socket at the node whose peer plays the driver. Writes go
// out as 'W' packets and requests as 'I' packets; the peer's 'R' packets are queued for reads and
// its 'A' packets answer requests. Whichever caller waits receives for all: it queues what
// belongs to the other kind and wakes its waiter.
#include "platform/device_io.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/endian.h"
#include "device_requests.h"
#include "platform/clock.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr size_t kMaxPayload = 64 * 1024;
constexpr int32_t kMaxErrno = 4095;

int fail(int err) {
  errno = err;
  return -1;
}

// What one connection has received and not yet handed out.
class Channel {
 public:
  Channel(dev_t dev, ino_t ino) : dev_(dev), ino_(ino) {}

  bool is(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

  ssize_t read(int fd, void* buf, size_t n, Deadline deadline) {
    std::unique_lock lock(mutex_);
    const int err = await(fd, lock, [this] { return !reads_.empty(); }, deadline);
    if (err != 0) return fail(err);
    if (reads_.empty()) return 0;  // closed, everything read
    std::string& front = reads_.front();
    const size_t taken = std::min(n, front.size() - read_offset_);
    std::memcpy(buf, front.data() + read_offset_, taken);
    read_offset_ += taken;
    if (read_offset_ == front.size()) {
      reads_.pop_front();
      read_offset_ = 0;
    }
    return static_cast<ssize_t>(taken);
  }

  int request(int fd, unsigned long request, void* arg, size_t size) {
    // One request at a time on a connection, so that answers pair with their requests.
    std::lock_guard one(request_mutex_);
    std::string packet(1, 'I');
    packet += base::le32_bytes(static_cast<uint32_t>(request));
    packet.append(static_cast<const char*>(arg), size);
    if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) {
      return fail(errno == EPIPE || errno == ECONNRESET ? EIO : errno);
    }
    std::unique_lock lock(mutex_);
    const int err = await(fd, lock, [this] { return !answers_.empty(); }, std::nullopt);
    if (err != 0) return fail(err);
    if (answers_.empty()) return fail(EIO);  // closed before the answer
    const std::string answer = std::move(answers_.front());
    answers_.pop_front();
    if (answer.size() != 4 + size) return fail(EIO);
    std::memcpy(arg, answer.data() + 4, size);
    const auto result = static_cast<int32_t>(base::load_le32(answer.data()));
    if (result >= 0) return result;
    // A negative result is an errno; one below the largest errno is a broken answer.
    return fail(result >= -kMaxErrno ? -result : EIO);
  }

 private:
  // Waits until ready() holds or the connection has closed (0), receiving on the caller's
  // thread while nobody else does. ETIMEDOUT at the deadline, or the receive error.
  int await(int fd, std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
            Deadline deadline) {
    while (!ready() && !closed_) {
      if (receiving_) {
        if (!deadline) {
          wake_.wait(lock);
        } else if (wake_.wait_until(lock, *deadline) == std::cv_status::timeout) {
          return ready() || closed_ ? 0 : ETIMEDOUT;
        }
        continue;
      }
      receiving_ = true;
      lock.unlock();
      const int err = receive(fd, deadline);
      lock.lock();
      receiving_ = false;
      wake_.notify_all();
      if (err != 0) return ready() || closed_ ? 0 : err;
    }
    return 0;
  }

  // Takes the next packet, or returns ETIMEDOUT or the error. Called without the lock held.
  int receive(int fd, Deadline deadline) {
    pollfd p{fd, POLLIN, 0};
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) return errno == EINTR ? 0 : errno;
    if (ready == 0) return ETIMEDOUT;
    std::string packet(1 + kMaxPayload, '\0');
    const ssize_t got = recv(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return 0;
      if (errno != ECONNRESET) return errno;
    }
    std::lock_guard lock(mutex_);
    if (got <= 0) {
      closed_ = true;
    } else if (static_cast<size_t>(got) <= packet.size()) {
      packet.resize(static_cast<size_t>(got));
      if (packet[0] == 'R' && packet.size() > 1) reads_.push_back(packet.substr(1));
      if (packet[0] == 'A') answers_.push_back(packet.substr(1));
    }
    return 0;
  }

  const dev_t dev_;
  const ino_t ino_;
  std::mutex request_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> reads_;  // 'R' payloads; the front one read up to read_offset_
  size_t read_offset_ = 0;
  std::deque<std::string> answers_;
  bool receiving_ = false;
  bool closed_ = false;
};

std::mutex channels_mutex;
std::unordered_map<int, std::shared_ptr<Channel>> channels;

// The channel of a connected socket; a number reused for another socket starts afresh.
std::shared_ptr<Channel> channel_of(int fd, const struct stat& st) {
  std::lock_guard lock(channels_mutex);
  std::shared_ptr<Channel>& c = channels[fd];
  if (!c || !c->is(st)) c = std::make_shared<Channel>(st.st_dev, st.st_ino);
  return c;
}

bool is_socket(int fd, struct stat& st) { return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode); }

}  // namespace

int request_device_ioctl(int fd, unsigned long request, void* arg, size_t size) {
  struct stat st {};
  if (!is_socket(fd, st)) return fail(ENOTTY);
  if (size > 0 && arg == nullptr) return fail(EFAULT);
  return channel_of(fd, st)->request(fd, request, arg, size);
}

ssize_t device_read(int fd, void* buf, size_t n, int timeout_ms) {
  Deadline deadline;
  if (timeout_ms >= 0) {
    deadline = Clock::now() + real_duration(std::chrono::milliseconds(timeout_ms));
  }
  struct stat st {};
  if (!is_socket(fd, st)) {
    pollfd p{fd, POLLIN, 0};
    const int ready = platform::poll(&p, 1, timeout_ms);
    if (ready < 0) return -1;
    if (ready == 0) return fail(ETIMEDOUT);
    return ::read(fd, buf, n);
  }
  if (n == 0) return 0;
  return channel_of(fd, st)->read(fd, buf, n, deadline);
}

ssize_t device_write(int fd, const void* buf, size_t n) {
  struct stat st {};
  if (!is_socket(fd, st)) return ::write(fd, buf, n);
  if (n > kMaxPayload) return fail(EMSGSIZE);
  std::string packet = "W";
  packet.append(static_cast<const char*>(buf), n);
  if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) {
    return fail(errno == EPIPE || errno == ECONNRESET ? EIO : errno);
  }
  return static_cast<ssize_t>(n);
}

}  // namespace platform
