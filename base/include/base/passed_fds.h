// Descriptors that a peer passes over a Unix socket (SCM_RIGHTS), and the connections it can
// pass them on.
//
// Closing the last copy of such a descriptor is the peer's choice of how long to wait: a TCP
// socket set to linger toward a host that never reads waits for its linger time, a Unix socket
// whose queue still holds passed descriptors closes those in turn, a file on a stuck file
// server waits for its flush. The kernel runs that close in the thread that drops the last
// reference, which includes a thread that reads the message without room for its descriptors,
// and a thread that closes a connection with such a message still queued.
//
// So a service that serves several peers on a thread:
//  - receives with receive_message(), whose room takes every descriptor one message can carry;
//  - owns what came as passed_fd, and refuses what its protocol does not carry by letting it go;
//  - closes a connection that peers send to through release_connection().
// release_passed() hands the close to one background thread of the process, which makes it
// prompt first: a socket gets SO_LINGER with a zero time (unsent data is dropped with a reset),
// and a Unix socket's queue is received (at most kMaxDrainedMessages messages) and the
// descriptors in it let go the same way. At most kMaxReleasing descriptors wait for that thread;
// beyond that the same prompt close is made in place, so that a close that still waits (a file
// server that never answers) never holds the service's descriptor table.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "base/retry_eintr.h"
#include "base/unique_fd.h"

namespace base {

// The most descriptors that wait in the background thread at once.
constexpr int kMaxReleasing = 64;
// The most descriptors the kernel passes with one message.
constexpr size_t kMaxPassedPerMessage = 253;
// The most messages received from a Unix socket's queue before it is closed.
constexpr int kMaxDrainedMessages = 1024;

// Closes fd where no one waits for it (see the top of this file).
inline void release_passed(unique_fd fd);

// A descriptor a peer passed: owned like unique_fd, and let go through release_passed().
class passed_fd {
 public:
  passed_fd() = default;
  explicit passed_fd(int fd) : fd_(fd) {}
  passed_fd(passed_fd&&) noexcept = default;
  passed_fd& operator=(passed_fd&& other) noexcept {
    if (this != &other) {
      release_passed(std::move(fd_));
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  ~passed_fd() { release_passed(std::move(fd_)); }

  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  explicit operator bool() const { return valid(); }

  // Takes the descriptor over, for a protocol that carries it; its new owner closes it.
  unique_fd take() { return std::move(fd_); }

 private:
  unique_fd fd_;
};

// One message as received, with what came beside it.
struct ReceivedMessage {
  ssize_t size = -1;  // as recvmsg returns it (-1 with error set)
  int error = 0;
  std::vector<passed_fd> fds;
  bool has_credentials = false;
  ucred credentials{};
  int flags = 0;  // msg_flags: MSG_TRUNC, MSG_CTRUNC
};

// Receives one message into buffer, with room for every descriptor it may carry, each owned as
// a passed_fd (marked close-on-exec); flags as for recvmsg (MSG_DONTWAIT, MSG_TRUNC; MSG_PEEK
// is not for this).
inline ReceivedMessage receive_message(int fd, void* buffer, size_t size, int flags = 0) {
  constexpr size_t kRoom =
      CMSG_SPACE(kMaxPassedPerMessage * sizeof(int)) + CMSG_SPACE(sizeof(ucred));
  alignas(cmsghdr) unsigned char control[kRoom];
  iovec iov{buffer, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ReceivedMessage received;
  received.size =
      retry_eintr([&] { return ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC); });
  if (received.size < 0) {
    received.error = errno;
    return received;
  }
  received.flags = msg.msg_flags;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        received.fds.emplace_back(passed);
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS &&
               c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      std::memcpy(&received.credentials, CMSG_DATA(c), sizeof(ucred));
      received.has_credentials = true;
    }
  }
  return received;
}

namespace passed_detail {

// Called by the background thread before each close; empty but in tests, which hold the
// thread there.
inline std::atomic<void (*)()> before_background_close{nullptr};

// Closes fd so that the close cannot wait on a peer: a socket drops unsent data at once, and a
// Unix socket's queue is received first, its descriptors let go in turn. Descriptors passed
// inside descriptors nest only a few levels (the kernel refuses deeper ones); past kMaxDepth a
// close is made as it is.
inline void close_promptly(unique_fd fd) {
  constexpr int kMaxDepth = 8;
  thread_local int depth = 0;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISSOCK(st.st_mode) || depth >= kMaxDepth) return;
  const linger now{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  int domain = 0, type = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
    return;
  }
  length = sizeof type;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length) != 0) return;
  ++depth;
  char sink[4096];
  for (int i = 0; i < kMaxDrainedMessages; ++i) {
    const ReceivedMessage got = receive_message(fd.get(), sink, sizeof sink, MSG_DONTWAIT);
    // A stream's end reads as an empty message; a message may itself be empty.
    if (got.size < 0 || (type == SOCK_STREAM && got.size == 0 && got.fds.empty())) break;
  }
  --depth;
}

// The background thread's queue: a pipe of descriptor numbers. It is made once and never
// destroyed, so nothing is torn down under the thread when the process exits.
struct Releaser {
  int queue_read = -1;
  int queue_write = -1;
  std::atomic<int> waiting{0};
};

inline void* release_loop(void* arg) {
  auto* releaser = static_cast<Releaser*>(arg);
  for (;;) {
    int fd;
    const ssize_t got =
        retry_eintr([&] { return ::read(releaser->queue_read, &fd, sizeof fd); });
    if (got != static_cast<ssize_t>(sizeof fd)) continue;
    if (const auto hold = before_background_close.load()) hold();
    close_promptly(unique_fd(fd));
    releaser->waiting.fetch_sub(1, std::memory_order_relaxed);
  }
  return nullptr;
}

// The process's releaser, its thread started on first use; null when no thread could be had.
inline Releaser* releaser() {
  static Releaser* const instance = []() -> Releaser* {
    static Releaser state;
    int queue[2];
    if (::pipe2(queue, O_CLOEXEC) != 0) return nullptr;
    state.queue_read = queue[0];
    state.queue_write = queue[1];
    // The thread blocks every signal, so that none meant for the service lands there.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const bool started = pthread_create(&thread, nullptr, release_loop, &state) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
      ::close(queue[0]);
      ::close(queue[1]);
      return nullptr;
    }
    pthread_detach(thread);
    return &state;
  }();
  return instance;
}

}  // namespace passed_detail

inline void release_passed(unique_fd fd) {
  if (!fd.valid()) return;
  passed_detail::Releaser* releaser = passed_detail::releaser();
  if (releaser != nullptr &&
      releaser->waiting.fetch_add(1, std::memory_order_relaxed) < kMaxReleasing) {
    const int number = fd.get();
    if (retry_eintr([&] { return ::write(releaser->queue_write, &number, sizeof number); }) ==
        static_cast<ssize_t>(sizeof number)) {
      fd.release();
      return;
    }
  }
  if (releaser != nullptr) releaser->waiting.fetch_sub(1, std::memory_order_relaxed);
  passed_detail::close_promptly(std::move(fd));
}

// Closes a connection that peers send to and that the service is done with: it takes nothing
// more in (SHUT_RD, so the peer cannot queue behind the close), and goes through
// release_passed(), which lets go of what is still queued.
inline void release_connection(unique_fd connection) {
  if (!connection.valid()) return;
  ::shutdown(connection.get(), SHUT_RD);
  release_passed(std::move(connection));
}

}  // namespace base
