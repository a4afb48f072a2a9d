// Test support: a simulated handset with the daemon's properties and flash copies, and the
// modem's side of the NV channel (a sequenced-packet socket that one read is one packet on).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "htest/handset_root.h"
#include "htest/socket_peer.h"

namespace nvtest {

constexpr uint32_t kFixnvSize = 0x1000;  // 8 sectors
constexpr uint32_t kRunnvSize = 0x2000;  // 16 sectors

// Sets the properties of modem type "w": channel, sizes, partition and NV directories.
void configure(const htest::HandsetRoot& root, uint32_t fixnv_size = kFixnvSize,
               uint32_t runnv_size = kRunnvSize);
std::string channel_path(const htest::HandsetRoot& root);
// Host paths of the four copies ("fixnv1", "fixnv2", "runtimenv1", "runtimenv2").
std::string copy_path(const htest::HandsetRoot& root, const std::string& name);

// An image file as the daemon writes it; checksum and length may be overridden to spoil it.
std::string image_file(const std::string& data, std::optional<uint32_t> length = {},
                       std::optional<uint32_t> checksum = {});
// The data of an image file whose header is sound, or nullopt.
std::optional<std::string> image_data(const std::string& file);
std::string pattern(size_t size, uint8_t seed);

// Builders of packets and sync records.
std::string packet(uint32_t group, uint32_t sub, const std::string& payload);
std::string packet_with(uint32_t magic, uint32_t group, uint32_t sub, uint32_t size,
                        const std::string& payload);
std::string head(uint32_t sequence, uint32_t partition);
std::string body(uint32_t sequence, uint32_t start, uint32_t count);
std::string tail(uint32_t sequence);

struct Reply {
  uint32_t group;
  uint32_t sub;
  uint8_t result;
  bool operator==(const Reply&) const = default;
};

// The modem's side of the channel is an htest::SocketPeer of kind SOCK_SEQPACKET listening at
// channel_path (one read is one packet, as on the modem's character device).
// The next reply (36 bytes, checked for its fixed fields), or nullopt after the timeout.
std::optional<Reply> reply(htest::SocketPeer& modem,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Sends a packet that always gets reply 0 and collects every reply up to and including it.
std::vector<Reply> replies_until_probe(htest::SocketPeer& modem, uint32_t probe_group = 0x7777);

}  // namespace nvtest
