/*
 * Exercises socket_local_server and socket_local_client in the abstract, filesystem and reserved
 * namespaces, inside the simulated handset that the fixture sets up. A server descriptor is passed
 * straight to accept, so it must come back bound and listening. expect_round_trip connects,
 * accepts and exchanges bytes on one thread, then closes its two ends; the calling test keeps the
 * server and closes it. The failure cases look for -1 and, in most of them, for the errno as well.
 */
#include "platform/sockets.h"

#include "htest/handset_root.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Connects a client to the server, and checks bytes go both ways.
void expect_round_trip(int server, const char* name, int ns, int type) {
  const int client = socket_local_client(name, ns, type);
  // A failed ASSERT here returns from this helper only; the calling test goes on and closes its
  // server.
  ASSERT_GE(client, 0) << name << ": " << std::strerror(errno);
  // Connecting and accepting on one thread works because a local connect finishes once the
  // connection is queued on the listening socket.
  const int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(client, "hello", 5), 5);
  // Zeroed because the five bytes of "hello" travel without a NUL, and EXPECT_STREQ needs one
  // after them.
  char buf[16] = {};
  EXPECT_EQ(read(peer, buf, sizeof(buf)), 5);
  EXPECT_STREQ(buf, "hello");
  ASSERT_EQ(write(peer, "ok", 2), 2);
  // Only the count is checked: the two bytes overwrite the start of the buffer, which now holds
  // "okllo".
  EXPECT_EQ(read(client, buf, sizeof(buf)), 2);
  close(peer);
  close(client);
}

}  // namespace

class LocalSockets : public htest::HandsetTest {};

TEST_F(LocalSockets, AbstractServerAndClientForStreamAndSeqpacket) {
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    // The type's number goes into the name, so the two rounds bind different names.
    const std::string name = "gnss_server" + std::to_string(type);
    const int server = socket_local_server(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, type);
    ASSERT_GE(server, 0);
    expect_round_trip(server, name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, type);
    close(server);
  }
}

TEST_F(LocalSockets, AbstractNameAlreadyBoundIsRefused) {
  const int first =
      socket_local_server("control_modem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(first, 0);
  errno = 0;
  EXPECT_EQ(socket_local_server("control_modem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM),
            -1);
  EXPECT_EQ(errno, EADDRINUSE);
  // An abstract name has no file behind it and is freed when its last descriptor closes, so the
  // same bind can then succeed.
  close(first);
  const int again =
      socket_local_server("control_modem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  EXPECT_GE(again, 0);
  close(again);
}

TEST_F(LocalSockets, HandsetsSideBySideNeverMeet) {
  const int server = socket_local_server("shared", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(server, 0);
  {
    // While this second root lives, names resolve in it, so the client below is refused although
    // the outer server is still listening.
    htest::HandsetRoot other;  // another simulated handset in the same process
    errno = 0;
    EXPECT_EQ(socket_local_client("shared", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    // Within one handset this second bind would give EADDRINUSE.
    const int own = socket_local_server("shared", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    EXPECT_GE(own, 0);
    close(own);
  }
  close(server);
}

TEST_F(LocalSockets, FilesystemAndReservedNamespaces) {
  const std::string path = root.path("/sock");
  // A socket file left over from an earlier server is replaced.
  for (int round = 0; round < 2; ++round) {
    const int server =
        socket_local_server(path.c_str(), ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
    ASSERT_GE(server, 0) << round;
    expect_round_trip(server, path.c_str(), ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
    close(server);
  }

  // Binding creates the socket file but not its parent directory, so the directory has to exist
  // first.
  root.make_dir("/dev/socket");
  const int server = socket_local_server("rild", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  ASSERT_GE(server, 0);
  struct stat st{};
  ASSERT_EQ(stat(root.path("/dev/socket/rild").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  expect_round_trip(server, "rild", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  close(server);
}

TEST_F(LocalSockets, BadNamesAndMissingServers) {
  errno = 0;
  EXPECT_EQ(socket_local_client("nobody", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  // 200 characters cannot fit the 108 bytes that Linux gives a local socket address for its name.
  const std::string too_long(200, 'n');
  EXPECT_EQ(socket_local_server(too_long.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM),
            -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(socket_local_server("x", 9, SOCK_STREAM), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(socket_local_server(nullptr, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM), -1);
}
