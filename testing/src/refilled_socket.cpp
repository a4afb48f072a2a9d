#include "htest/refilled_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/passed_fds.h"

namespace htest {

RefilledSocket::RefilledSocket(int type) {
  int pair[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error(std::string("refilled socket: socketpair: ") + strerror(errno));
  }
  socket_.reset(pair[0]);
  peer_.reset(pair[1]);
  copy_.reset(fcntl(socket_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy_) throw std::runtime_error(std::string("refilled socket: dup: ") + strerror(errno));
  thread_ = std::thread([this] { refill(); });
}

RefilledSocket::~RefilledSocket() {
  stop_ = true;
  thread_.join();
}

void RefilledSocket::refill() {
  const std::vector<int> copies(base::kMaxPassedPerMessage, copy_.get());
  std::vector<unsigned char> control(CMSG_SPACE(copies.size() * sizeof(int)));
  char byte = 'r';
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(copies.size() * sizeof(int));
  std::memcpy(CMSG_DATA(c), copies.data(), copies.size() * sizeof(int));
  while (!stop_) {
    if (sendmsg(peer_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
      ++sent_;
    } else if (errno == EPIPE) {
      refused_ = true;
      return;
    } else {
      // The queue is full (or too many descriptors are in flight) until it is received.
      pollfd p{peer_.get(), POLLOUT, 0};
      poll(&p, 1, 1);
    }
  }
}

}  // namespace htest
