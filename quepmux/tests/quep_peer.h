// Test peers of the multiplexer: records of the modem pipe and the IMS side of the FIFOs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/endian.h"

namespace queptest {

using namespace std::chrono_literals;

constexpr size_t kRecordSize = 3664;
constexpr size_t kPayloadSize = 3652;

// A 3664-byte record: payload filled from seed, then type, target and length (little-endian).
std::string record(uint32_t target, uint32_t length, uint32_t type = 0, uint8_t seed = 1);
inline uint32_t record_target(const std::string& r) { return base::load_le32(r.data() + 3656); }
inline uint32_t record_length(const std::string& r) { return base::load_le32(r.data() + 3660); }

// The modem side of the pipe is an htest::SocketPeer listening where the device node is
// (SOCK_SEQPACKET shows the boundary of every device write).

// Opens a FIFO as an IMS process does (reading without blocking, or writing).
int open_fifo(const std::string& path, int flags);
// Reads exactly count bytes from a descriptor within the time.
std::optional<std::string> read_fd(int fd, size_t count, std::chrono::milliseconds timeout = 10s);
bool write_fd(int fd, const std::string& bytes);

}  // namespace queptest
