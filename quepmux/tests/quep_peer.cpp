#include "quep_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace queptest {

namespace {

int remaining_ms(std::chrono::steady_clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::string record(uint32_t target, uint32_t length, uint32_t type, uint8_t seed) {
  std::string r(kRecordSize, '\0');
  for (size_t i = 0; i < kPayloadSize; ++i) r[i] = static_cast<char>((i * 13 + seed) & 0xFF);
  for (const auto& [offset, value] : {std::pair{3652u, type}, std::pair{3656u, target}, std::pair{3660u, length}}) {
    for (int b = 0; b < 4; ++b) r[offset + b] = static_cast<char>(value >> (8 * b));
  }
  return r;
}

uint32_t record_field(const std::string& r, size_t offset) {
  uint32_t v = 0;
  for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<uint8_t>(r[offset + b]);
  return v;
}

ModemSide::ModemSide(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("path too long");
  std::strcpy(addr.sun_path, path.c_str());
  listener_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 4) != 0) {
    throw std::runtime_error("cannot listen at " + path);
  }
}

ModemSide::~ModemSide() {
  hang_up();
  if (listener_ >= 0) close(listener_);
}

bool ModemSide::accept(std::chrono::milliseconds timeout) {
  pollfd p{listener_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  hang_up();
  conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_ >= 0;
}

void ModemSide::send(const std::string& bytes) {
  if (::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot send to the multiplexer");
  }
}

std::optional<std::string> ModemSide::read_exact(size_t count, std::chrono::milliseconds timeout) {
  return read_fd(conn_, count, timeout);
}

std::optional<std::string> ModemSide::read_message(std::chrono::milliseconds timeout) {
  pollfd p{conn_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  std::string buffer(2 * kRecordSize, '\0');
  const ssize_t n = recv(conn_, buffer.data(), buffer.size(), 0);
  if (n <= 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

bool ModemSide::quiet(std::chrono::milliseconds time) {
  pollfd p{conn_, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(time.count())) == 0;
}

void ModemSide::hang_up() {
  if (conn_ >= 0) close(conn_);
  conn_ = -1;
}

int open_fifo(const std::string& path, int flags) { return open(path.c_str(), flags | O_CLOEXEC); }

std::optional<std::string> read_fd(int fd, size_t count, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string data;
  while (data.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, remaining_ms(end)) != 1) return std::nullopt;
    char buffer[8192];
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - data.size()));
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

bool write_fd(int fd, const std::string& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

}  // namespace queptest
