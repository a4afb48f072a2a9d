/*
 * Reads and writes kernel nodes, choosing on each call between a plain file and a socket whose
 * peer plays the driver. Every call opens its own descriptor and closes it on return, so no state
 * is kept between calls. A write is recorded only after all its bytes have been accepted.
 */
#include "platform/nodes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file_io.h"
#include "base/retry_eintr.h"
#include "base/unique_fd.h"
#include "platform/handset_root.h"

namespace platform {

namespace {

constexpr int kLiveNodeLimitMs = 2000;

bool is_socket(const char* path) {
  struct stat st {};
  // A missing path counts as no socket, so the plain open that follows reports ENOENT.
  return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

ssize_t read_live(const char* path, void* buf, size_t max) {
  base::unique_fd fd(device_open(path, O_RDWR));
  if (!fd.valid()) return -1;
  pollfd ready{fd.get(), POLLIN, 0};
  const int n = base::retry_eintr([&] { return poll(&ready, 1, kLiveNodeLimitMs); });
  if (n < 0) return -1;
  if (n == 0) {
    errno = EIO;
    return -1;
  }
  // A result of 0 means the peer closed without sending; poll wakes for that as well.
  return base::retry_eintr([&] { return recv(fd.get(), buf, max, 0); });
}

}  // namespace

std::string journal_bytes(std::string_view bytes) {
  std::string text;
  // Unsigned, so that byte 0xe9 prints as "\xe9" and is not sign-extended to more digits.
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c <= 0x7e && c != '\\') {
      text.push_back(static_cast<char>(c));
    } else {
      // Four characters and the NUL: a newline becomes "\x0a".
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      text.append(escaped);
    }
  }
  return text;
}

ssize_t read_node(const char* path, void* buf, size_t max) {
  if (is_socket(path)) return read_live(path, buf, max);
  base::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return -1;
  return base::retry_eintr([&] { return pread(fd.get(), buf, max, 0); });
}

ssize_t write_node(const char* path, const void* bytes, size_t len) {
  if (is_socket(path)) {
    base::unique_fd fd(device_open(path, O_RDWR));
    if (!fd.valid()) return -1;
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process.
    if (send(fd.get(), bytes, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) return -1;
  } else {
    base::unique_fd fd(open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return -1;
    if (!base::write_fully(fd.get(), bytes, len)) return -1;
  }
  const std::string_view text(static_cast<const char*>(bytes), len);
  record_side_effect("sysfs", std::string(path) + " " + journal_bytes(text));
  return static_cast<ssize_t>(len);
}

}  // namespace platform
