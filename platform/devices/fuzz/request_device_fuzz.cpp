// Fuzz target: the packets a request device's peer sends ('R' data to read, 'A' answers, and
// anything else), then its end. A request takes the first answer (its result, or its errno, and
// argument when the answer has exactly the argument's length, else EIO; EIO when none came, or
// when the result is below the errnos), and the reads give exactly the 'R' payloads, in order,
// then 0.
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/endian.h"
#include "base/unique_fd.h"
#include "device_requests.h"
#include "fuzz_packets.h"
#include "platform/device_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  base::unique_fd ours(pair[0]), peer(pair[1]);
  std::string readable;
  std::optional<std::string> answer;
  for (const std::string& packet : htest::fuzz_packets(data, size)) {
    if (packet.empty()) break;  // an empty packet reads as the peer's end
    if (send(peer.get(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
    if (packet[0] == 'R') readable += packet.substr(1);
    if (packet[0] == 'A' && !answer) answer = packet.substr(1);
  }
  shutdown(peer.get(), SHUT_WR);

  uint8_t arg[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  errno = 0;
  const int result = platform::request_device_ioctl(ours.get(), 0x40084601, arg, sizeof arg);
  if (!answer || answer->size() != 4 + sizeof arg) {
    if (result != -1 || errno != EIO) std::abort();
  } else {
    const auto expected = static_cast<int32_t>(base::load_le32(answer->data()));
    const int expected_errno = expected >= 0 ? 0 : expected >= -4095 ? -expected : EIO;
    if (expected < 0 ? result != -1 || errno != expected_errno : result != expected) std::abort();
    if (std::memcmp(arg, answer->data() + 4, sizeof arg) != 0) std::abort();
  }

  std::string read;
  for (;;) {
    char buf[7];
    const ssize_t n = platform::device_read(ours.get(), buf, sizeof buf, 1000);
    if (n <= 0) {
      if (n < 0) std::abort();  // everything has come: no wait can time out
      break;
    }
    read.append(buf, static_cast<size_t>(n));
  }
  if (read != readable) std::abort();
  return 0;
}
