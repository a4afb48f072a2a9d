/*
 * Checks how HANDSET_ROOT changes device paths, how the fixture sets up and removes its folder,
 * and how device_open treats files, missing nodes and sockets. The path tests change the process
 * environment directly and unset the variable at their end, so that later tests start without it.
 * The DeviceOpen tests get their root from the fixture.
 */
#include "platform/handset_root.h"

#include "htest/handset_root.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using platform::handset_path;

TEST(HandsetPath, UnchangedWithoutRoot) {
  unsetenv("HANDSET_ROOT");
  EXPECT_EQ(handset_path("/productinfo/PCBAtest.txt"), "/productinfo/PCBAtest.txt");
  EXPECT_EQ(platform::handset_root(), "");
}

TEST(HandsetPath, PrefixedWithRoot) {
  setenv("HANDSET_ROOT", "/tmp/phone/", 1);
  // The root's trailing slash and the path's leading slash become one; the relative path below
  // gets a slash added.
  EXPECT_EQ(handset_path("/dev/ttyS2"), "/tmp/phone/dev/ttyS2");
  EXPECT_EQ(handset_path("relative"), "/tmp/phone/relative");
  unsetenv("HANDSET_ROOT");
}

TEST(HandsetRootFixture, SetsAndRestoresEnvironmentAndRemovesFolder) {
  // A value set beforehand shows that the fixture puts the old root back rather than just clearing
  // it.
  setenv("HANDSET_ROOT", "/before", 1);
  std::string dir;
  {
    // The inner block ends the fixture's life before the checks on what it restored and removed.
    htest::HandsetRoot root;
    dir = root.dir().string();
    EXPECT_EQ(platform::handset_root(), dir);
    EXPECT_EQ(std::string(std::getenv("HANDSET_LOG")), root.log_path());
    root.write_file("/a/b/c.txt", "hello");
    EXPECT_EQ(root.read_file("/a/b/c.txt"), "hello");
    EXPECT_EQ(handset_path("/a/b/c.txt"), root.path("/a/b/c.txt"));
  }
  EXPECT_EQ(std::string(std::getenv("HANDSET_ROOT")), "/before");
  EXPECT_EQ(std::getenv("HANDSET_LOG"), nullptr);
  EXPECT_NE(access(dir.c_str(), F_OK), 0);
  unsetenv("HANDSET_ROOT");
}

class DeviceOpen : public htest::HandsetTest {};

TEST_F(DeviceOpen, OpensAFileNode) {
  root.write_file("/dev/node", "xyz");
  const int fd = platform::device_open(handset_path("/dev/node").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The fourth byte stays zero and ends the string for EXPECT_STREQ.
  char buf[4] = {};
  EXPECT_EQ(read(fd, buf, 3), 3);
  EXPECT_STREQ(buf, "xyz");
  close(fd);
}

TEST_F(DeviceOpen, MissingNodeFails) {
  // Cleared first, so that ENOENT must come from this call.
  errno = 0;
  EXPECT_EQ(platform::device_open(handset_path("/dev/none").c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A socket node is connected to with the peer's own socket type, so message boundaries
// survive where the peer keeps them.
TEST_F(DeviceOpen, ConnectsToASocketNodeOfEitherType) {
  for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
    root.make_dir("/dev");
    const std::string path = handset_path("/dev/channel");
    // The second pass uses the same path; bind would fail on the socket node left by the first.
    unlink(path.c_str());
    const int server = socket(AF_UNIX, type, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // With a listening queue, the connect inside device_open can finish before accept runs on this
    // same thread.
    ASSERT_EQ(listen(server, 1), 0);

    const int fd = platform::device_open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << type;
    const int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    int got_type = 0;
    socklen_t len = sizeof(got_type);
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &got_type, &len);
    EXPECT_EQ(got_type, type);
    EXPECT_EQ(write(peer, "ping", 4), 4);
    char buf[8] = {};
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 4);
    close(peer);
    close(fd);
    close(server);
  }
}
