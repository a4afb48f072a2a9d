#include "nv_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "nv_image.h"

namespace nvtest {

void configure(const htest::HandsetRoot& root, uint32_t fixnv_size, uint32_t runnv_size) {
  char size[16];
  root.set_property("ro.radio.modemtype", "w");
  root.set_property("ro.modem.w.nv", channel_path(root));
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

std::string copy_path(const htest::HandsetRoot& root, const std::string& name) {
  return root.path("/block/nv_" + name);
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string image_file(const std::string& data, std::optional<uint32_t> length,
                       std::optional<uint32_t> checksum) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  std::string head = le32(NV_IMAGE_MAGIC) + le32(length.value_or(static_cast<uint32_t>(data.size()))) +
                     le32(checksum.value_or(nv_checksum(bytes, data.size()))) +
                     le32(NV_IMAGE_VERSION);
  head.resize(NV_HEADER_SIZE, '\0');
  return head + data;
}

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

std::string pattern(size_t size, uint8_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

void write_host_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string packet_with(uint32_t magic, uint32_t group, uint32_t sub, uint32_t size,
                        const std::string& payload) {
  return le32(magic) + le32(0x11223344) + le32(group) + le32(sub) + le32(size) + payload;
}

std::string packet(uint32_t group, uint32_t sub, const std::string& payload) {
  return packet_with(0x524D4E56, group, sub, static_cast<uint32_t>(payload.size()), payload);
}

std::string head(uint32_t sequence, uint32_t partition) {
  return le32(0) + le32(sequence) + le32(partition) + le32(0) + le32(0);
}

std::string body(uint32_t sequence, uint32_t start, uint32_t count) {
  return le32(1) + le32(sequence) + le32(0) + le32(start) + le32(count);
}

std::string tail(uint32_t sequence) { return le32(2) + le32(sequence) + le32(0) + le32(0) + le32(0); }

ModemPeer::ModemPeer(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::strcpy(addr.sun_path, path.c_str());
  unlink(path.c_str());
  listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 4) != 0) {
    throw std::runtime_error("cannot listen at " + path);
  }
}

ModemPeer::~ModemPeer() {
  hang_up();
  if (listener_ >= 0) close(listener_);
}

bool ModemPeer::accept(std::chrono::milliseconds timeout) {
  pollfd p{listener_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  hang_up();
  conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_ >= 0;
}

void ModemPeer::send(const std::string& packet) {
  if (::send(conn_, packet.data(), packet.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(packet.size())) {
    throw std::runtime_error("cannot send a packet");
  }
}

std::optional<Reply> ModemPeer::reply(std::chrono::milliseconds timeout) {
  pollfd p{conn_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  uint8_t buffer[64];
  const ssize_t n = recv(conn_, buffer, sizeof buffer, 0);
  if (n != 36) return std::nullopt;
  auto word = [&](int i) {
    return uint32_t{buffer[i]} | uint32_t{buffer[i + 1]} << 8 | uint32_t{buffer[i + 2]} << 16 |
           uint32_t{buffer[i + 3]} << 24;
  };
  if (word(0) != 0x524D4E56 || word(4) != 0 || word(16) != 1) return std::nullopt;
  for (int i = 21; i < 36; ++i) {
    if (buffer[i] != 0) return std::nullopt;
  }
  return Reply{word(8), word(12), buffer[20]};
}

std::vector<Reply> ModemPeer::replies_until_probe(uint32_t probe_group) {
  send(packet(probe_group, 0, head(0, 3)));
  std::vector<Reply> replies;
  for (;;) {
    const auto r = reply();
    if (!r) throw std::runtime_error("no reply to the probe");
    if (r->group == probe_group) return replies;
    replies.push_back(*r);
  }
}

void ModemPeer::hang_up() {
  if (conn_ >= 0) close(conn_);
  conn_ = -1;
}

}  // namespace nvtest
