// A descriptor whose last close waits on a peer, to pass to a service that must not wait for
// it: a TCP socket over loopback whose listener never reads, its send queue full, set to linger
// for a given time. The test passes it (SCM_RIGHTS), closes its own copy, and then checks that
// the service goes on serving and that the connection was reset rather than left lingering.
#pragma once

#include <chrono>

#include "base/unique_fd.h"

namespace htest {

struct LingeringSocket {
  base::unique_fd socket;  // the lingering end, to pass on
  base::unique_fd peer;    // the accepted end, which never reads
};

// Throws when the loopback connection cannot be made.
LingeringSocket make_lingering_socket(std::chrono::seconds linger_time);

// A Unix socket whose receive queue holds a message carrying `inside`: closing its last copy
// closes `inside` in turn. Returns the end whose queue holds it; throws on failure.
base::unique_fd socket_holding(int inside);

// Whether the peer's connection was reset (or otherwise closed) within the time.
bool peer_closed(const LingeringSocket& lingering, std::chrono::milliseconds within);

// Sends bytes with fds beside them as one message (SCM_RIGHTS); false when it does not go.
bool send_with_fds(int fd, const void* bytes, size_t size, const int* fds, size_t count);

}  // namespace htest
