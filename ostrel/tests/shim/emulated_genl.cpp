// Linked into the tests. An emulator without generic netlink sockets cannot connect the tool's
// socket; there it is connected over the routing family instead. The fake driver's send and
// receive hooks carry every request and reply, so the socket only has to exist. Natively the
// library's own connect runs.
#include "htest/emulation.h"

#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <dlfcn.h>
#include <linux/netlink.h>

extern "C" int genl_connect(nl_sock* sk) {
  using ConnectFn = int (*)(nl_sock*);
  static const auto library_connect = reinterpret_cast<ConnectFn>(dlsym(RTLD_NEXT, "genl_connect"));
  const int rc = library_connect(sk);
  if (rc == 0 || htest::emulator().empty()) return rc;
  return nl_connect(sk, NETLINK_ROUTE);
}
