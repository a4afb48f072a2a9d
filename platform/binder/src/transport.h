// Binder packets on this host: one sequenced-packet message per transaction or reply, the
// parcel's descriptors beside it as SCM_RIGHTS, the sender's identity as SCM_CREDENTIALS.
//   transaction: u32 code, u32 flags, parcel bytes
//   reply:       i32 status, parcel bytes
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/passed_fds.h"
#include "binder/Parcel.h"

namespace android::binder_host {

// The largest packet taken; a larger one is read away and refused.
constexpr size_t kMaxPacket = 1 << 20;
// The most descriptors one packet may carry.
constexpr size_t kMaxFds = 64;

struct Packet {
  std::vector<uint8_t> bytes;
  std::vector<base::passed_fd> fds;  // a peer's: let go through base::release_passed
  pid_t pid = -1;                    // from the kernel's credentials, -1 when none came
  uid_t uid = static_cast<uid_t>(-1);
  bool refused = false;  // too large, or its descriptors did not all arrive
};

// Sends a header word pair and a parcel as one packet; false when the peer is gone, or (errno
// EAGAIN) when it is not to wait and the peer's queue is full.
bool send_packet(int fd, uint32_t first, const uint32_t* second, const Parcel& parcel,
                 bool wait = true);

// Receives one packet, waiting for it unless told not to; nullopt at hang-up or error (errno
// EAGAIN when nothing was waiting).
std::optional<Packet> receive_packet(int fd, bool wait = true);

// The socket path of a service name, or "" for a name that is no plain file name.
std::string service_path(const std::string& name);

}  // namespace android::binder_host
