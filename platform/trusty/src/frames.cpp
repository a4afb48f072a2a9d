#include "frames.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/endian.h"
#include "base/passed_fds.h"
#include "base/retry_eintr.h"

namespace trusty::host {

std::string encode_greeting(FrameType type, const Greeting& greeting) {
  std::string frame = base::le32_bytes(type) + base::le32_bytes(greeting.flags);
  frame.append(reinterpret_cast<const char*>(greeting.uuid), sizeof greeting.uuid);
  frame += base::le32_bytes(greeting.recv_bufs) + base::le32_bytes(greeting.recv_buf_size);
  return frame;
}

bool decode_greeting(FrameType type, const std::vector<uint8_t>& frame, Greeting* greeting) {
  if (frame.size() != kGreetingSize || frame_type(frame) != type) return false;
  greeting->flags = base::load_le32(&frame[4]);
  std::memcpy(greeting->uuid, &frame[8], sizeof greeting->uuid);
  greeting->recv_bufs = base::load_le32(&frame[24]);
  greeting->recv_buf_size = base::load_le32(&frame[28]);
  return true;
}

std::string encode_credit(uint32_t count) {
  return base::le32_bytes(kCredit) + base::le32_bytes(count);
}

uint32_t frame_type(const std::vector<uint8_t>& frame) {
  return frame.size() >= 4 ? base::load_le32(frame.data()) : 0;
}

bool send_frame(int fd, const std::string& frame) {
  const ssize_t n =
      base::retry_eintr([&] { return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL); });
  return n >= 0 && static_cast<size_t>(n) == frame.size();
}

Receive receive_frame(int fd, std::vector<uint8_t>* frame, bool peek) {
  // The packet's whole length first, then the packet itself.
  char probe[4];
  const ssize_t size = base::retry_eintr(
      [&] { return ::recv(fd, probe, sizeof probe, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC); });
  if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Receive::none;
  if (size <= 0) return Receive::closed;
  frame->resize(static_cast<size_t>(size));
  // A look leaves the packet in the socket, with any descriptors beside it. No frame carries
  // descriptors: those that come with one are let go as it is taken, and the frame is read as
  // if it had come alone.
  ssize_t n;
  if (peek) {
    n = base::retry_eintr(
        [&] { return ::recv(fd, frame->data(), frame->size(), MSG_DONTWAIT | MSG_PEEK); });
  } else {
    n = base::receive_message(fd, frame->data(), frame->size(), MSG_DONTWAIT).size;
  }
  if (n != size) return Receive::closed;
  return Receive::frame;
}

Receive receive_frame_blocking(int fd, std::vector<uint8_t>* frame) {
  for (;;) {
    const Receive r = receive_frame(fd, frame);
    if (r != Receive::none) return r;
    pollfd p{fd, POLLIN, 0};
    if (base::retry_eintr([&] { return ::poll(&p, 1, -1); }) < 0) return Receive::closed;
  }
}

}  // namespace trusty::host
