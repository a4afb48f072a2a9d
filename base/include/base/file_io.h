// Whole transfers on a descriptor: an interrupted call is restarted and a short transfer is
// continued until every byte has gone or come.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "base/retry_eintr.h"

namespace base {

// Reads exactly size bytes. False on an error (errno as the read left it) or when the file
// ends first (errno 0); what was read before either stays in data.
inline bool read_fully(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = retry_eintr([&] { return ::read(fd, p, size); });
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes all size bytes. False on an error, with errno as the write left it. A descriptor
// that takes nothing at all (a write of 0) counts as an error with errno EIO.
inline bool write_fully(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = retry_eintr([&] { return ::write(fd, p, size); });
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool write_fully(int fd, std::string_view bytes) {
  return write_fully(fd, bytes.data(), bytes.size());
}

}  // namespace base
