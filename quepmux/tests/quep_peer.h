// Test peers of the multiplexer: the modem side of the pipe (a Unix socket that listens where
// the device node is) and the IMS side of the FIFOs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace queptest {

using namespace std::chrono_literals;

constexpr size_t kRecordSize = 3664;
constexpr size_t kPayloadSize = 3652;

// A 3664-byte record: payload filled from seed, then type, target and length (little-endian).
std::string record(uint32_t target, uint32_t length, uint32_t type = 0, uint8_t seed = 1);
uint32_t record_field(const std::string& record, size_t offset);
inline uint32_t record_target(const std::string& r) { return record_field(r, 3656); }
inline uint32_t record_length(const std::string& r) { return record_field(r, 3660); }

class ModemSide {
 public:
  // type: SOCK_STREAM or SOCK_SEQPACKET (which shows the boundary of every device write).
  ModemSide(const std::string& path, int type);
  ~ModemSide();
  ModemSide(const ModemSide&) = delete;
  ModemSide& operator=(const ModemSide&) = delete;

  bool accept(std::chrono::milliseconds timeout = 10s);
  void send(const std::string& bytes);
  // Exactly count bytes (stream), or nullopt when they do not come in time.
  std::optional<std::string> read_exact(size_t count, std::chrono::milliseconds timeout = 10s);
  // One message of a sequenced-packet connection.
  std::optional<std::string> read_message(std::chrono::milliseconds timeout = 10s);
  // True when nothing arrives within the time.
  bool quiet(std::chrono::milliseconds time);
  void hang_up();
  int connection() const { return conn_; }

 private:
  int listener_ = -1;
  int conn_ = -1;
};

// Opens a FIFO as an IMS process does (reading without blocking, or writing).
int open_fifo(const std::string& path, int flags);
// Reads exactly count bytes from a descriptor within the time.
std::optional<std::string> read_fd(int fd, size_t count, std::chrono::milliseconds timeout = 10s);
bool write_fd(int fd, const std::string& bytes);

}  // namespace queptest
