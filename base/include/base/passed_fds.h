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
//  - receives with receive_message(), which takes a message only when the table has room for
//    every descriptor it carries, and otherwise fails with EMFILE and leaves it queued;
//  - keeps room in its table for what one message can carry (it bounds its connections);
//  - owns what came as passed_fd, and refuses what its protocol does not carry by letting it go;
//  - closes a connection that peers send to through release_connection().
// release_passed() hands the close to one background thread of the process, which makes it
// prompt first: a socket gets SO_LINGER with a zero time (unsent data is dropped with a reset),
// and a Unix socket is shut for reading, so that its sender can queue nothing more, and its
// queue is received, the descriptors in it let go the same way as they come. One release holds
// at most kMaxHeldSockets sockets and receives at most kMaxDrainedMessages messages, whatever
// the senders do. At most kMaxReleasing descriptors wait for that thread; beyond that the same
// prompt close is made in place, so that a close that still waits (a file server that never
// answers) never holds the service's descriptor table.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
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
// The most messages one release receives from the queues of the Unix sockets it reaches.
constexpr int kMaxDrainedMessages = 1024;
// The most Unix sockets one release holds while their queues wait to be received.
constexpr size_t kMaxHeldSockets = 256;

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
  int error = 0;      // EMFILE: the table has no room for what the message carries (kept queued)
  std::vector<passed_fd> fds;
  bool has_credentials = false;
  ucred credentials{};
  int flags = 0;  // msg_flags: MSG_TRUNC, MSG_CTRUNC
};

// Receives one message into buffer, with room for every descriptor it may carry, each owned as
// a passed_fd (marked close-on-exec); flags as for recvmsg (MSG_DONTWAIT, MSG_TRUNC; MSG_PEEK
// is not for this).
//
// The message is looked at first (MSG_PEEK), and the copies that look installs are the
// descriptors handed back; the message is then taken without room for descriptors, so the
// kernel drops only its own references, never the last ones. When the table has no room for
// every descriptor the message carries, the look's copies are closed (the message still holds
// each, so no close is the last) and the call fails with EMFILE, the message left queued: the
// caller stops reading that socket until room is made, or releases it. On a stream the take is
// exactly the bytes looked at, so it never reaches into what arrived after the look.
inline ReceivedMessage receive_message(int fd, void* buffer, size_t size, int flags = 0) {
  // Room for every descriptor and the sender's credentials, and some to spare for what a socket
  // option may add, so that a cut control part means a full table.
  constexpr size_t kRoom =
      CMSG_SPACE(kMaxPassedPerMessage * sizeof(int)) + CMSG_SPACE(sizeof(ucred)) + 256;
  alignas(cmsghdr) unsigned char control[kRoom];
  iovec iov{buffer, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ReceivedMessage received;
  const ssize_t looked = retry_eintr(
      [&] { return ::recvmsg(fd, &msg, (flags & ~MSG_PEEK) | MSG_PEEK | MSG_CMSG_CLOEXEC); });
  if (looked < 0) {
    received.error = errno;
    return received;
  }
  const bool cut = (msg.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (cut) {
          ::close(passed);  // a copy of what stays queued: never its last close
        } else {
          received.fds.emplace_back(passed);
        }
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      std::memcpy(&received.credentials, CMSG_DATA(c), sizeof(ucred));
      received.has_credentials = true;
    }
  }
  if (cut) {
    received.has_credentials = false;
    received.error = EMFILE;
    return received;
  }
  if (looked == 0 && received.fds.empty()) {
    // A stream's end is left as it is; an empty message is taken.
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM) {
      received.size = 0;
      received.flags = msg.msg_flags;
      return received;
    }
  }
  // Without room for descriptors: the kernel's references go, the copies above stay.
  iov.iov_len = std::min(static_cast<size_t>(looked), size);
  msghdr take{};
  take.msg_iov = &iov;
  take.msg_iovlen = 1;
  received.size = retry_eintr(
      [&] { return ::recvmsg(fd, &take, (flags & ~MSG_PEEK) | MSG_DONTWAIT); });
  if (received.size < 0) {
    received.error = errno;
    received.fds.clear();
    received.has_credentials = false;
    return received;
  }
  received.flags = (take.msg_flags & ~MSG_CTRUNC) | (msg.msg_flags & MSG_CTRUNC);
  return received;
}

namespace passed_detail {

// Called by the background thread before each close; empty but in tests, which hold the
// thread there.
inline std::atomic<void (*)()> before_background_close{nullptr};

// One prompt close: the descriptor, and every Unix socket reached through its queue. Each
// socket is made to drop unsent data at once (SO_LINGER with a zero time); a Unix socket is
// shut for reading first, so that nothing more can be queued to it, and its queue is received,
// depth first, what comes let go as it comes. Copies of a socket already met are closed at
// once. At most kMaxHeldSockets sockets wait for their queues, and at most kMaxDrainedMessages
// messages are received in all; what is past these bounds, or finds no room in the table, is
// closed as it is.
class PromptClose {
 public:
  void let_go(unique_fd fd) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    const Identity identity{st.st_dev, st.st_ino};
    for (const Identity& met : met_) {
      if (met.device == identity.device && met.inode == identity.inode) return;
    }
    const linger now{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    int domain = 0, type = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
        domain != AF_UNIX) {
      return;
    }
    ::shutdown(fd.get(), SHUT_RD);
    length = sizeof type;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length) != 0) return;
    if (met_.size() < kMaxMet) met_.push_back(identity);
    if (held_.size() >= kMaxHeldSockets) return;
    // Every message then comes with credentials, so an empty one is told from the end.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    held_.push_back(Held{std::move(fd), type});
  }

  void run() {
    char sink[4096];
    while (!held_.empty() && budget_ > 0) {
      --budget_;
      const int socket = held_.back().fd.get();
      const int type = held_.back().type;
      ReceivedMessage got = receive_message(socket, sink, sizeof sink, MSG_DONTWAIT);
      const bool end =
          got.size < 0 ||
          (got.size == 0 && got.fds.empty() && (type == SOCK_STREAM || !got.has_credentials));
      if (end) {
        held_.pop_back();
        continue;
      }
      for (passed_fd& passed : got.fds) let_go(passed.take());
    }
    held_.clear();
  }

 private:
  struct Held {
    unique_fd fd;
    int type;
  };
  struct Identity {
    dev_t device;
    ino_t inode;
  };
  static constexpr size_t kMaxMet = 4096;
  std::vector<Held> held_;
  std::vector<Identity> met_;
  int budget_ = kMaxDrainedMessages;
};

// Closes fd so that the close cannot wait on a peer (see PromptClose).
inline void close_promptly(unique_fd fd) {
  PromptClose close;
  close.let_go(std::move(fd));
  close.run();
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
