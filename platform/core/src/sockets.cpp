/*
 * Opens Unix-domain sockets by name, bound as a server or connected as a client. Both entry points
 * go through named_socket, which builds the address before it creates the descriptor, so a bad
 * name fails with nothing to close. From then on a failing bind, listen or connect closes the
 * descriptor and returns -1 with the errno of that step.
 */
#include "platform/sockets.h"

#include "base/retry_eintr.h"
#include "platform/handset_root.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kListenBacklog = 4;

// Fills addr for the name in its namespace; returns the address length, or 0 (errno set).
socklen_t make_address(const char* name, int namespace_id, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  std::string path;
  size_t offset = 0;
  switch (namespace_id) {
    case ANDROID_SOCKET_NAMESPACE_ABSTRACT:
      path = platform::handset_root() + name;
      offset = 1;  // sun_path[0] stays 0
      break;
    case ANDROID_SOCKET_NAMESPACE_RESERVED:
      path = platform::handset_path(std::string("/dev/socket/") + name);
      break;
    case ANDROID_SOCKET_NAMESPACE_FILESYSTEM:
      path = name;
      break;
    default:
      errno = EINVAL;
      return 0;
  }
  // With the 108-byte sun_path of Linux, a file path may have 107 bytes, which keeps a terminating
  // zero from the cleared struct, and an abstract name 106 after its leading zero. An empty path
  // gets the same error.
  if (path.empty() || offset + path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return 0;
  }
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  // An abstract name is compared over its full given length, so the length must end at the last
  // byte of the name; counting the zeros behind it would name another socket.
  if (offset == 1) return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return static_cast<socklen_t>(sizeof(addr));
}

void close_keeping_errno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// A socket of the type for the name in its namespace, its address in addr and len; -1 (errno
// set) when either cannot be had.
int named_socket(const char* name, int namespace_id, int type, sockaddr_un& addr, socklen_t& len) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  len = make_address(name, namespace_id, addr);
  if (len == 0) return -1;
  return socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
}

}  // namespace

extern "C" int socket_local_server(const char* name, int namespace_id, int type) {
  sockaddr_un addr;
  socklen_t len = 0;
  const int fd = named_socket(name, namespace_id, type, addr, len);
  if (fd < 0) return -1;
  // A socket file left at this path would make bind fail with EADDRINUSE. An abstract name has no
  // file to remove.
  if (namespace_id != ANDROID_SOCKET_NAMESPACE_ABSTRACT) unlink(addr.sun_path);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  if ((type == SOCK_STREAM || type == SOCK_SEQPACKET) && listen(fd, kListenBacklog) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  return fd;
}

extern "C" int socket_local_client(const char* name, int namespace_id, int type) {
  sockaddr_un addr;
  socklen_t len = 0;
  const int fd = named_socket(name, namespace_id, type, addr, len);
  if (fd < 0) return -1;
  const int rc =
      base::retry_eintr([&] { return connect(fd, reinterpret_cast<sockaddr*>(&addr), len); });
  if (rc != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  return fd;
}
