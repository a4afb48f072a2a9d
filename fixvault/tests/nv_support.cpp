/*
 * Builds and checks the files, properties and messages that the tests exchange with the daemon.
 * image_file and image_data are opposites for flash copies, while packet wraps a head, body or
 * tail record as a modem message and reply takes the answer apart. configure has to run before the
 * daemon reads its configuration.
 */
#include "nv_support.h"

#include <cstdio>
#include <stdexcept>

#include "base/endian.h"
#include "nv_image.h"

namespace nvtest {

void configure(const htest::HandsetRoot& root, uint32_t fixnv_size, uint32_t runnv_size) {
  char size[16];
  root.set_property("ro.radio.modemtype", "w");
  root.set_property("ro.modem.w.nv", channel_path(root));
  // Sizes are published in hex without a prefix: 4096 becomes 1000.
  snprintf(size, sizeof size, "%x", fixnv_size);
  root.set_property("ro.modem.w.fixnv_size", size);
  snprintf(size, sizeof size, "%x", runnv_size);
  root.set_property("ro.modem.w.runnv_size", size);
  root.set_property("ro.product.partitionpath", root.path("/block/"));
  root.set_property("persist.modem.w.nvp", "nv_");
  root.make_dir("/block");
  root.make_dir("/dev");
  root.make_dir("/sys/power");
}

std::string channel_path(const htest::HandsetRoot& root) { return root.path("/dev/nvch"); }

// The directory and the nv_ prefix repeat values set in configure, so change both together.
std::string copy_path(const htest::HandsetRoot& root, const std::string& name) {
  return root.path("/block/nv_" + name);
}

// The checksum covers the data actually given even when length is overridden, so a test can
// falsify one header field alone.
std::string image_file(const std::string& data, std::optional<uint32_t> length,
                       std::optional<uint32_t> checksum) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  std::string head = base::le32_bytes(NV_IMAGE_MAGIC) +
                     base::le32_bytes(length.value_or(static_cast<uint32_t>(data.size()))) +
                     base::le32_bytes(checksum.value_or(nv_checksum(bytes, data.size()))) +
                     base::le32_bytes(NV_IMAGE_VERSION);
  head.resize(NV_HEADER_SIZE, '\0');
  return head + data;
}

// Accepts a file only if its size is exactly the header plus the stated length; trailing bytes
// give no value.
std::optional<std::string> image_data(const std::string& file) {
  if (file.size() < NV_HEADER_SIZE) return std::nullopt;
  const NvImageHeader h = nv_decode_header(reinterpret_cast<const uint8_t*>(file.data()));
  if (h.magic != NV_IMAGE_MAGIC || h.version != NV_IMAGE_VERSION) return std::nullopt;
  if (file.size() != NV_HEADER_SIZE + h.length) return std::nullopt;
  std::string data = file.substr(NV_HEADER_SIZE);
  if (nv_checksum(reinterpret_cast<const uint8_t*>(data.data()), data.size()) != h.checksum) {
    return std::nullopt;
  }
  return data;
}

// The sequence repeats after 251 bytes, which doesn't divide 512, so neighbouring sectors differ:
// with seed 1, sector 0 starts with 1 and sector 1 with 71.
std::string pattern(size_t size, uint8_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

// size is written as given, so a test can make it disagree with the payload.
std::string packet_with(uint32_t magic, uint32_t group, uint32_t sub, uint32_t size,
                        const std::string& payload) {
  return base::le32_bytes(magic) + base::le32_bytes(0x11223344) + base::le32_bytes(group) +
         base::le32_bytes(sub) + base::le32_bytes(size) + payload;
}

std::string packet(uint32_t group, uint32_t sub, const std::string& payload) {
  return packet_with(0x524D4E56, group, sub, static_cast<uint32_t>(payload.size()), payload);
}

std::string head(uint32_t sequence, uint32_t partition) {
  return base::le32_bytes(0) + base::le32_bytes(sequence) + base::le32_bytes(partition) +
         base::le32_bytes(0) + base::le32_bytes(0);
}

std::string body(uint32_t sequence, uint32_t start, uint32_t count) {
  return base::le32_bytes(1) + base::le32_bytes(sequence) + base::le32_bytes(0) +
         base::le32_bytes(start) + base::le32_bytes(count);
}

std::string tail(uint32_t sequence) {
  return base::le32_bytes(2) + base::le32_bytes(sequence) + base::le32_bytes(0) +
         base::le32_bytes(0) + base::le32_bytes(0);
}

// Expects a 20-byte header and 16 more bytes, the first of which is returned while the rest must
// be zero. No message and a malformed one both give no value.
std::optional<Reply> reply(htest::SocketPeer& modem, std::chrono::milliseconds timeout) {
  const auto message = modem.read_message(timeout);
  if (!message || message->size() != 36) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(message->data());
  auto word = [&](int i) { return base::load_le32(bytes + i); };
  if (word(0) != 0x524D4E56 || word(4) != 0 || word(16) != 1) return std::nullopt;
  for (int i = 21; i < 36; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  return Reply{word(8), word(12), bytes[20]};
}

// Relies on replies coming in order: what arrives before the probe's answer belongs to earlier
// packets. probe_group must differ from the groups still awaiting a reply, or collecting stops
// early.
std::vector<Reply> replies_until_probe(htest::SocketPeer& modem, uint32_t probe_group) {
  modem.send(packet(probe_group, 0, head(0, 3)));
  std::vector<Reply> replies;
  for (;;) {
    const auto r = reply(modem);
    if (!r) throw std::runtime_error("no reply to the probe");
    if (r->group == probe_group) return replies;
    replies.push_back(*r);
  }
}

}  // namespace nvtest
