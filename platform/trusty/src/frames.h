// The packets that carry the secure world's IPC on this host. Every frame is one packet of a
// sequenced-packet socket and starts with a u32 type; integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trusty/ipc.h"

namespace trusty::host {

enum FrameType : uint32_t { kHello = 1, kAccept = 2, kData = 3, kCredit = 4 };

// HELLO (client to owner, first packet) and ACCEPT (owner to client) share one layout.
struct Greeting {
  uint32_t flags = 0;  // HELLO: bit 0 set for a client of the non-secure world
  uint8_t uuid[16] = {};
  uint32_t recv_bufs = 0;
  uint32_t recv_buf_size = 0;
};
inline constexpr size_t kGreetingSize = 32;
inline constexpr uint32_t kNonSecureClient = 1;

std::string encode_greeting(FrameType type, const Greeting& greeting);
// False unless the frame is exactly a greeting of that type.
bool decode_greeting(FrameType type, const std::vector<uint8_t>& frame, Greeting* greeting);
std::string encode_credit(uint32_t count);

// Sends one frame without blocking the process on a lost peer (no SIGPIPE); false when the
// peer is gone or the packet could not be sent.
bool send_frame(int fd, const std::string& frame);

enum class Receive { frame, none, closed };
// Takes the next frame when one is waiting; with peek it stays in the socket.
Receive receive_frame(int fd, std::vector<uint8_t>* frame, bool peek = false);
// Waits for the next frame with no time limit.
Receive receive_frame_blocking(int fd, std::vector<uint8_t>* frame);

uint32_t frame_type(const std::vector<uint8_t>& frame);

}  // namespace trusty::host
