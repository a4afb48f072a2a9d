// Little-endian fields in byte buffers, at any alignment, whatever the host's byte order.
#pragma once

#include <cstdint>
#include <string>

namespace base {

inline uint16_t load_le16(const void* at) {
  const auto* b = static_cast<const uint8_t*>(at);
  // Both bytes are promoted to int before the shift, so no bits are lost: bytes EF BE give 0xEF |
  // 0xBE00 = 0xBEEF.
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

inline uint32_t load_le32(const void* at) {
  const auto* b = static_cast<const uint8_t*>(at);
  // Each byte is widened to unsigned first; as a promoted int, a top byte of 0x80 or more shifted
  // by 24 would run into the sign bit.
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

inline uint64_t load_le64(const void* at) {
  const auto* b = static_cast<const uint8_t*>(at);
  // The high half must be 64 bits wide before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  return uint64_t{load_le32(b)} | uint64_t{load_le32(b + 4)} << 32;
}

inline void store_le16(void* at, uint16_t value) {
  auto* b = static_cast<uint8_t*>(at);
  b[0] = static_cast<uint8_t>(value);
  b[1] = static_cast<uint8_t>(value >> 8);
}

inline void store_le32(void* at, uint32_t value) {
  auto* b = static_cast<uint8_t*>(at);
  // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void store_le64(void* at, uint64_t value) {
  auto* b = static_cast<uint8_t*>(at);
  store_le32(b, static_cast<uint32_t>(value));
  store_le32(b + 4, static_cast<uint32_t>(value >> 32));
}

// The value's bytes as a string, for building packets and records field by field.
inline std::string le16_bytes(uint16_t value) {
  std::string s(2, '\0');
  store_le16(s.data(), value);
  return s;
}

inline std::string le32_bytes(uint32_t value) {
  std::string s(4, '\0');
  store_le32(s.data(), value);
  return s;
}

inline std::string le64_bytes(uint64_t value) {
  // Sized up front because the store writes through data() and cannot grow the string; zero bytes
  // count, so 0x4142 gives "BA" and six NULs.
  std::string s(8, '\0');
  store_le64(s.data(), value);
  return s;
}

}  // namespace base
