/*
 * Keeps a local socket's queue topped up: a thread sends one-byte messages, each loaded with
 * base::kMaxPassedPerMessage descriptors, as fast as they are received. It runs until the
 * destructor sets stop_ or a send is refused.
 */
#include "htest/refilled_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/passed_fds.h"
#include "htest/lingering_socket.h"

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
  // Started last, because refill() uses peer_ and copy_ at once.
  thread_ = std::thread([this] { refill(); });
}

RefilledSocket::~RefilledSocket() {
  stop_ = true;
  thread_.join();
}

void RefilledSocket::refill() {
  const std::vector<int> copies(base::kMaxPassedPerMessage, copy_.get());
  // A blocking send on a full queue would never look at stop_, and the destructor's join would
  // hang.
  fcntl(peer_.get(), F_SETFL, fcntl(peer_.get(), F_GETFL) | O_NONBLOCK);
  while (!stop_) {
    if (send_with_fds(peer_.get(), "r", 1, copies.data(), copies.size())) {
      ++sent_;
    } else if (errno == EPIPE) {
      // The receiving side was shut down. Closing socket_ alone doesn't lead here, since copy_
      // refers to the same open socket.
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
