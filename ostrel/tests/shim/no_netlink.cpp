// Preloaded into the program by a test: a host where netlink sockets cannot be created.
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

extern "C" int socket(int domain, int type, int protocol) {
  if (domain == AF_NETLINK) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  using SocketFn = int (*)(int, int, int);
  static const auto next = reinterpret_cast<SocketFn>(dlsym(RTLD_NEXT, "socket"));
  return next(domain, type, protocol);
}
