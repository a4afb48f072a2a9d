// The frames of the chip's boot protocol: 0x7E, the escaped body, 0x7E. A body is
// {u16 type, u16 length, payload, u16 CRC-16/XMODEM}, all big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skybridge {

enum MessageType : uint16_t {
  CMD_CONNECT = 0,
  DATA_START = 1,
  DATA_CHUNK = 2,
  DATA_END = 3,
  EXEC = 4,
  SET_SPEED = 5,
  ACK = 0x0080,
};

inline constexpr uint8_t kFlag = 0x7E;
inline constexpr uint8_t kEscape = 0x7D;
inline constexpr size_t kChunkSize = 2560;
inline constexpr size_t kBodyOverhead = 6;  // type, length and CRC
inline constexpr size_t kMaxBody = kChunkSize + kBodyOverhead;
inline constexpr size_t kFrameBufferSize = 2 * kMaxBody + 2;  // worst case of the largest frame

// The one buffer that receives every escaped frame the daemon sends and every body it unframes.
extern uint8_t g_frame_buffer[kFrameBufferSize];

uint16_t crc16_xmodem(const uint8_t* bytes, size_t count);

// Fills the type, length and CRC around the payload that the caller placed at buffer + 4;
// the buffer holds payload_len + 6 bytes. Returns the body length.
size_t uart_build_body(uint16_t type, uint8_t* buffer, size_t payload_len);

// Escapes the body into g_frame_buffer between two flags; returns the frame length, or 0 when
// the body is larger than the largest message.
size_t uart_frame(const uint8_t* body, size_t length);

// Decodes the first frame found in bytes into g_frame_buffer; returns the body length (0 when
// no body was found).
size_t uart_unframe(const uint8_t* bytes, size_t count);

uint16_t get_be16(const uint8_t* p);
uint32_t get_be32(const uint8_t* p);
void put_be16(uint8_t* p, uint16_t v);
void put_be32(uint8_t* p, uint32_t v);

}  // namespace skybridge
