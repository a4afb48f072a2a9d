/*
 * Builds the records and does the descriptor input and output that the tests use to play the
 * multiplexer's far ends. A record is filled with a seeded pattern first, then its three trailing
 * words are stored. Reads work against one overall deadline, so many small pieces cannot stretch
 * the wait.
 */
#include "quep_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "base/file_io.h"

namespace queptest {

namespace {

// Clamped at 0 because poll takes a negative timeout as no limit.
int remaining_ms(std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::string record(uint32_t target, uint32_t length, uint32_t type, uint8_t seed) {
  std::string r(kRecordSize, '\0');
  // With seed 1, byte 20 is (260 + 1) & 0xFF = 5.
  for (size_t i = 0; i < kPayloadSize; ++i) r[i] = static_cast<char>((i * 13 + seed) & 0xFF);
  base::store_le32(r.data() + 3652, type);
  base::store_le32(r.data() + 3656, target);
  base::store_le32(r.data() + 3660, length);
  return r;
}

int open_fifo(const std::string& path, int flags) { return open(path.c_str(), flags | O_CLOEXEC); }

std::optional<std::string> read_fd(int fd, size_t count, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string data;
  while (data.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, remaining_ms(end)) != 1) return std::nullopt;
    char buffer[8192];
    // Asking only for what is missing leaves later FIFO bytes for the next call.
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - data.size()));
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

bool write_fd(int fd, const std::string& bytes) { return base::write_fully(fd, bytes); }

}  // namespace queptest
