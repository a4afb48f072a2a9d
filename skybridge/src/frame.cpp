/*
 * Builds, escapes and unescapes the frames exchanged with the chip. uart_build_body completes a
 * body around a payload already in place, uart_frame escapes it for sending, and uart_unframe
 * reverses that for a reply. The last two write to the same g_frame_buffer, so a frame must be
 * fully sent before a reply is decoded.
 */
#include "frame.h"

namespace skybridge {

uint8_t g_frame_buffer[kFrameBufferSize];

uint16_t crc16_xmodem(const uint8_t* bytes, size_t count) {
  uint16_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    crc ^= static_cast<uint16_t>(bytes[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The CRC covers type, length and payload but not itself. With a 4-byte payload it is computed
// over 8 bytes, stored at offset 8, and 10 is returned.
size_t uart_build_body(uint16_t type, uint8_t* buffer, size_t payload_len) {
  put_be16(buffer, type);
  put_be16(buffer + 2, static_cast<uint16_t>(payload_len));
  put_be16(buffer + 4 + payload_len, crc16_xmodem(buffer, payload_len + 4));
  return payload_len + kBodyOverhead;
}

// The body must lie outside g_frame_buffer, because the opening flag is written before the first
// body byte is read.
size_t uart_frame(const uint8_t* body, size_t length) {
  if (length > kMaxBody) return 0;
  size_t out = 0;
  g_frame_buffer[out++] = kFlag;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = body[i];
    if (b == kFlag || b == kEscape) {
      g_frame_buffer[out++] = kEscape;
      g_frame_buffer[out++] = static_cast<uint8_t>(b ^ 0x20);
    } else {
      g_frame_buffer[out++] = b;
    }
  }
  g_frame_buffer[out++] = kFlag;
  return out;
}

size_t uart_unframe(const uint8_t* bytes, size_t count) {
  size_t i = 0;
  while (i < count && bytes[i] != kFlag) ++i;
  while (i < count && bytes[i] == kFlag) ++i;
  size_t out = 0;
  // A missing closing flag still yields the bytes found, so callers have to check length and CRC
  // themselves.
  for (; i < count && bytes[i] != kFlag && out < kFrameBufferSize; ++i) {
    uint8_t b = bytes[i];
    // An escape byte followed by anything other than 0x5E or 0x5D is kept as it stands.
    if (b == kEscape && i + 1 < count) {
      if (bytes[i + 1] == 0x5E) {
        b = kFlag;
        ++i;
      } else if (bytes[i + 1] == 0x5D) {
        b = kEscape;
        ++i;
      }
    }
    g_frame_buffer[out++] = b;
  }
  return out;
}

}  // namespace skybridge
