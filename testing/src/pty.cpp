/*
 * Opens a pseudo-terminal pair in raw mode so that a test can play the device behind a serial
 * line. The code under test would open the slave by name, while the test writes and reads at the
 * master. One read method stops at a byte count and the other gathers until its time is up. The
 * pair holds its own slave descriptor until close_slave().
 */
#include "htest/pty.h"

#include "base/file_io.h"
#include "base/retry_eintr.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace htest {

PtyPair::PtyPair() {
  char name[256] = {};
  termios raw{};
  // Raw mode turns off echo, line buffering and newline translation, so bytes arrive as they were
  // sent.
  cfmakeraw(&raw);
  if (openpty(&master_, &slave_, name, &raw, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  // openpty() doesn't set this flag; without it a program started by the test would inherit both
  // ends and hold them open.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  tcsetattr(master_, TCSANOW, &raw);
  slave_name_ = name;
}

PtyPair::~PtyPair() {
  close_slave();
  if (master_ >= 0) close(master_);
}

void PtyPair::close_slave() {
  if (slave_ >= 0) close(slave_);
  // The -1 makes a second call harmless, which the destructor relies on.
  slave_ = -1;
}

bool PtyPair::write_master(const std::string& bytes) { return base::write_fully(master_, bytes); }

std::string PtyPair::read_master(size_t count, std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline covers the whole call, so slow trickles don't extend it; what has arrived by
    // then is returned, even if short.
    if (left.count() <= 0) break;
    pollfd p{master_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    // Takes no more than was asked for, leaving later bytes for the next call: for 5000 bytes, at
    // most 4096 and then the remaining 904.
    const size_t want = std::min(sizeof(buf), count - got.size());
    const ssize_t n = base::retry_eintr([&] { return read(master_, buf, want); });
    if (n <= 0) break;  // EIO: no slave is open
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string PtyPair::read_master_available(std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Runs until the timeout even after data has come, and ends sooner just on a hang-up or an
  // error.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    const ssize_t n = base::retry_eintr([&] { return read(master_, buf, sizeof(buf)); });
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace htest
