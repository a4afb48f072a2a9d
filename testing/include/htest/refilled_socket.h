// A Unix socket whose queue its peer keeps refilling, to pass to a service that must release it
// in bounded time: every message queued carries base::kMaxPassedPerMessage copies of the socket
// itself. A thread sends until the socket takes no more (EPIPE: it was shut for reading) or the
// object goes; its sends never block, so it always ends.
#pragma once

#include <atomic>
#include <thread>

#include "base/unique_fd.h"

namespace htest {

class RefilledSocket {
 public:
  // type: SOCK_STREAM, SOCK_SEQPACKET or SOCK_DGRAM. Throws when the pair cannot be made.
  explicit RefilledSocket(int type);
  ~RefilledSocket();
  RefilledSocket(const RefilledSocket&) = delete;
  RefilledSocket& operator=(const RefilledSocket&) = delete;

  // The refilled socket, to pass or release; the refiller keeps a copy of its own, to send.
  base::unique_fd take() { return std::move(socket_); }
  // Messages queued so far.
  int sent() const { return sent_; }
  // True once the socket refused a message (EPIPE).
  bool refused() const { return refused_; }

 private:
  void refill();

  base::unique_fd socket_, peer_, copy_;
  std::atomic<bool> stop_{false}, refused_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

}  // namespace htest
