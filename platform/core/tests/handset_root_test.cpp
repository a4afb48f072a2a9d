/*
 * Checks how handset paths are mapped below HANDSET_ROOT and how device nodes there are opened, as
 * files or as sockets. The path tests set the variable themselves; the device tests get a root
 * folder from their fixture and create the node in it before opening it. The last test follows a
 * descriptor back to its device path.
 */
#include "platform/handset_root.h"

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "htest/handset_root.h"
#include "htest/socket_peer.h"

#include <atomic>
#include <cstring>
#include <thread>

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

// Exactly one slash joins the two parts, whether the root ends in one, the path begins with one,
// or both.
TEST(HandsetPath, PrefixedWithRoot) {
  setenv("HANDSET_ROOT", "/tmp/phone/", 1);
  EXPECT_EQ(handset_path("/dev/ttyS2"), "/tmp/phone/dev/ttyS2");
  EXPECT_EQ(handset_path("relative"), "/tmp/phone/relative");
  unsetenv("HANDSET_ROOT");
}

TEST(HandsetRootFixture, SetsAndRestoresEnvironmentAndRemovesFolder) {
  // An outer value is set first, so that restoring it can be told apart from merely unsetting the
  // variable.
  setenv("HANDSET_ROOT", "/before", 1);
  std::string dir;
  {
    htest::HandsetRoot root;
    // Copied out because the root is destroyed at the end of the block, and the folder's absence
    // is checked after that.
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
  char buf[4] = {};
  EXPECT_EQ(read(fd, buf, 3), 3);
  EXPECT_STREQ(buf, "xyz");
  close(fd);
}

TEST_F(DeviceOpen, MissingNodeFails) {
  // Cleared so that ENOENT can only come from the call below.
  errno = 0;
  EXPECT_EQ(platform::device_open(handset_path("/dev/none").c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A socket node is connected to with the peer's own socket type, so message boundaries
// survive where the peer keeps them, and a datagram peer can answer the program.
TEST_F(DeviceOpen, ConnectsToASocketNodeOfEveryType) {
  root.make_dir("/dev");
  for (int type : {SOCK_SEQPACKET, SOCK_STREAM, SOCK_DGRAM}) {
    const std::string path = handset_path("/dev/channel");
    htest::SocketPeer peer(path, type);
    base::unique_fd fd(platform::device_open(path.c_str(), O_RDWR));
    ASSERT_TRUE(fd.valid()) << type << ": " << std::strerror(errno);
    int got_type = 0;
    socklen_t len = sizeof(got_type);
    getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &got_type, &len);
    EXPECT_EQ(got_type, type);
    // The message is sent before the peer accepts: a connection still waiting in the backlog
    // already buffers what the client writes.
    ASSERT_TRUE(base::write_fully(fd.get(), "ping"));
    ASSERT_TRUE(peer.accept()) << type;
    EXPECT_EQ(peer.read_message(), "ping") << type;
    peer.send("pong");
    char buf[8] = {};
    EXPECT_EQ(read(fd.get(), buf, sizeof(buf)), 4) << type;
    EXPECT_STREQ(buf, "pong");
  }
}

// A daemon's threads may go on opening devices while its main function returns: the table of
// opened devices must outlive the destruction of static objects at exit.
TEST_F(DeviceOpen, ThreadsStillOpeningDevicesAtExitLetTheProcessEndCleanly) {
  root.write_file("/dev/node", "x");
  const std::string node = handset_path("/dev/node");
  // The statement runs in a child process. The thread never ends, so it is detached, and the 1000
  // opens make sure it is busy when exit begins to destroy static objects. Its reference to opens
  // stays valid because std::exit does not unwind this stack.
  EXPECT_EXIT(
      {
        std::atomic<int> opens{0};
        std::thread([&opens, node] {
          for (;;) {
            close(platform::device_open(node.c_str(), O_RDONLY));
            ++opens;
          }
        }).detach();
        while (opens < 1000) std::this_thread::yield();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

class DevicePath : public htest::HandsetTest {};

TEST_F(DevicePath, KnownWhileTheDescriptorIsTheOpenedNode) {
  root.write_file("/dev/graphics/fb0", std::string(16, '\0'));
  const std::string node = root.path("/dev/graphics/fb0");
  base::unique_fd fd(platform::device_open(node.c_str(), O_RDWR));
  ASSERT_GE(fd.get(), 0);
  EXPECT_EQ(platform::device_path(fd.get()), node);
  // The description file lies under /.platform in the root, at the device's own path with .conf
  // added; a path outside the root has none.
  EXPECT_EQ(platform::device_description_path(node),
            root.path("/.platform/dev/graphics/fb0.conf"));
  EXPECT_EQ(platform::device_description_path("/elsewhere/fb0"), "");

  // The same number reused for another file is not the device.
  const int number = fd.get();
  // open returns the lowest free number, so closing the device lets the next file take over its
  // descriptor. The assertion on the number guards this premise; without the reuse the final check
  // would prove nothing.
  fd.reset();
  root.write_file("/other", "x");
  base::unique_fd other(open(root.path("/other").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(other.get(), number);
  EXPECT_EQ(platform::device_path(other.get()), "");
}
