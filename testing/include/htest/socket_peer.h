// The far end of a device node that is a Unix socket: a modem channel, a power device. The
// test listens at the node's path; the program under test connects to it (platform's
// device_open) and the peer then exchanges bytes or messages with it, always within a time.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace htest {

class SocketPeer {
 public:
  // Binds path (replacing what is there) for SOCK_STREAM, SOCK_SEQPACKET or SOCK_DGRAM, and
  // listens where the kind has connections. Throws when that fails.
  SocketPeer(const std::string& path, int type);
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  // Waits for the program to connect and takes that connection (an earlier one is hung up).
  // A datagram peer has no connection: it waits for the first message and answers its sender.
  bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends all bytes as one message (or onto the stream); throws when they do not go.
  void send(const std::string& bytes);
  // Exactly count bytes of a stream, or nullopt when they do not come in time.
  std::optional<std::string> read_exact(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // One message (at most max_size bytes), or nullopt on time-out or hang-up.
  std::optional<std::string> read_message(
      std::chrono::milliseconds timeout = std::chrono::seconds(10), size_t max_size = 1 << 16);
  // True when nothing arrives within the time.
  bool quiet(std::chrono::milliseconds time);
  void hang_up();

  // Several connections at once (an input device that a program opens more than once): takes
  // every connection waiting now, keeping those taken before; returns how many are held.
  size_t accept_pending();
  // Waits until at least count connections are held.
  bool wait_connections(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends the bytes as one message (or onto the stream) to every connection held, after taking
  // those waiting; a connection whose far end has gone is dropped. Returns how many got them.
  size_t send_to_all(const std::string& bytes);
  // Hangs up every connection held.
  void hang_up_all();
  // The connection (the bound socket itself for a datagram peer), -1 before accept.
  int connection() const;
  // The bound socket, for a peer that waits on it together with other descriptors.
  int listening_socket() const { return listener_.get(); }

 private:
  int type_;
  base::unique_fd listener_;
  base::unique_fd conn_;
  std::vector<base::unique_fd> others_;  // taken by accept_pending
  sockaddr_un sender_{};
  socklen_t sender_len_ = 0;
};

}  // namespace htest
