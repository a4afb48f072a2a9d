// The packets a fuzz input stands for, for targets that read a packet socket: each packet is a
// little-endian 16-bit length and that many bytes; a last length that runs past the input takes
// what is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace htest {

inline std::vector<std::string> fuzz_packets(const uint8_t* data, size_t size) {
  std::vector<std::string> packets;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = data[at] | size_t{data[at + 1]} << 8;
    at += 2;
    if (length > size - at) length = size - at;
    packets.emplace_back(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }
  return packets;
}

}  // namespace htest
