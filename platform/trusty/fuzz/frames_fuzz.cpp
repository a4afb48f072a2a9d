// Fuzz target: the packets a secure-world peer sends, each taken as a frame (looked at first,
// then taken, as a channel does), typed, and decoded as a greeting of either kind. A frame
// comes out as it was sent, and a greeting that decodes encodes back to the same bytes.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "frames.h"
#include "fuzz_packets.h"

namespace host = trusty::host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  base::unique_fd ours(pair[0]), peer(pair[1]);
  std::vector<std::string> sent;
  for (const std::string& packet : htest::fuzz_packets(data, size)) {
    if (!host::send_frame(peer.get(), packet)) break;  // the socket is full
    sent.push_back(packet);
  }
  peer.reset();
  for (const std::string& packet : sent) {
    std::vector<uint8_t> looked, frame;
    if (host::receive_frame(ours.get(), &looked, true) != host::Receive::frame ||
        host::receive_frame(ours.get(), &frame) != host::Receive::frame || looked != frame) {
      // An empty packet reads as the peer's end, as on a real channel.
      if (packet.empty()) return 0;
      std::abort();
    }
    if (std::string(frame.begin(), frame.end()) != packet) std::abort();
    const uint32_t type = host::frame_type(frame);
    for (host::FrameType kind : {host::kHello, host::kAccept}) {
      host::Greeting greeting;
      if (!host::decode_greeting(kind, frame, &greeting)) continue;
      if (type != kind || host::encode_greeting(kind, greeting) != packet) std::abort();
    }
  }
  std::vector<uint8_t> frame;
  if (host::receive_frame(ours.get(), &frame) != host::Receive::closed) std::abort();
  return 0;
}
