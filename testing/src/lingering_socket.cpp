/*
 * Builds sockets in states that are awkward to reach by chance: a TCP connection whose send queue
 * is full and whose close() lingers, and a local socket with a descriptor waiting unread in its
 * queue. peer_closed() watches the far end of the first kind, and send_with_fds() does the
 * descriptor passing for the second. Setup failures throw with the errno text.
 */
#include "htest/lingering_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace htest {
namespace {

// Reads errno, so call it directly after the failing call.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("lingering socket: ") + what + ": " + strerror(errno));
}

}  // namespace

LingeringSocket make_lingering_socket(std::chrono::seconds linger_time) {
  base::unique_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) fail("socket");
  const int small = 4096;
  // Small buffers make the queue fill quickly. The receive size is set on the listener before the
  // connection exists, because the accepted socket inherits it and the window is agreed during the
  // handshake.
  setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) fail("bind");
  // The port was left at 0, so the kernel chose one at bind(); connect() below needs the actual
  // number.
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("getsockname");
  }
  if (listen(listener.get(), 1) != 0) fail("listen");

  LingeringSocket made;
  made.socket.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!made.socket) fail("socket");
  setsockopt(made.socket.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // The handshake completes through the listen backlog, so one thread can connect first and accept
  // afterwards.
  if (connect(made.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("connect");
  }
  made.peer.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!made.peer) fail("accept");

  // Fill the send queue: the peer never reads, so nothing more can go.
  const int flags = fcntl(made.socket.get(), F_GETFL);
  // Without this, send() would block on the full queue instead of reporting EAGAIN. The old flags
  // are put back once the queue is full.
  fcntl(made.socket.get(), F_SETFL, flags | O_NONBLOCK);
  const std::vector<char> chunk(4096, 'x');
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Full means 20 refusals in a row, 5 ms apart, or about 100 ms without progress; one accepted
  // send starts the count again. The ten-second limit bounds the loop.
  for (int quiet = 0; quiet < 20 && std::chrono::steady_clock::now() < give_up;) {
    if (send(made.socket.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      quiet = 0;
    } else if (errno == EAGAIN) {
      ++quiet;  // the window may still open a little: wait until it stays shut
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      fail("send");
    }
  }
  fcntl(made.socket.get(), F_SETFL, flags);
  // With lingering on and data still unsent, close() waits up to this many seconds.
  const ::linger wait{1, static_cast<int>(linger_time.count())};
  if (setsockopt(made.socket.get(), SOL_SOCKET, SO_LINGER, &wait, sizeof wait) != 0) {
    fail("SO_LINGER");
  }
  return made;
}

base::unique_fd socket_holding(int inside) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
  // Both ends are owned before the send, so a failure closes them. On success the sender closes at
  // return, while the queued message keeps its own reference to the descriptor until the holder
  // receives it or is closed.
  base::unique_fd holder(pair[0]), sender(pair[1]);
  const char byte = 'h';
  if (!send_with_fds(sender.get(), &byte, 1, &inside, 1)) fail("sendmsg");
  return holder;
}

bool peer_closed(const LingeringSocket& lingering, std::chrono::milliseconds within) {
  // The peer holds unread data, so it is always readable; a reset or a close shows as an error
  // or a hang-up beside that.
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{lingering.peer.get(), POLLIN | POLLRDHUP, 0};
    // Polls without waiting, since the unread data would end any wait at once; the sleep below
    // sets the pace. The time left was taken before this poll, so a zero limit still gets one
    // check.
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) return true;
    if (left.count() <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool send_with_fds(int fd, const void* bytes, size_t size, const int* fds, size_t count) {
  // CMSG_SPACE counts the trailing padding that the buffer needs, while CMSG_LEN below counts just
  // the header and the descriptors.
  std::vector<unsigned char> control(CMSG_SPACE(count * sizeof(int)));
  iovec iov{const_cast<void*>(bytes), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (count > 0) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  }
  return sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

}  // namespace htest
