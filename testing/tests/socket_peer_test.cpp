/*
 * Tests the helpers that other tests lean on: a listening Unix socket peer, temporary files,
 * captured output and program launching. The socket tests put the peer in a fresh temporary
 * directory, connect real clients to it, and then drive both ends from one thread. Short explicit
 * timeouts are used where nothing is expected to arrive, so those checks end quickly.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "htest/files.h"
#include "htest/output_capture.h"
#include "htest/process.h"
#include "htest/socket_peer.h"

namespace {

base::unique_fd connect_to(const std::string& path, int type) {
  base::unique_fd fd(socket(AF_UNIX, type, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  // An ASSERT macro cannot be used here because it returns without a value, so a failed connect is
  // recorded and the descriptor is still returned.
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(SocketPeer, StreamBytesArriveWholeWithinTheTime) {
  htest::TempDir dir;
  htest::SocketPeer peer(dir.file("node"), SOCK_STREAM);
  EXPECT_FALSE(peer.accept(std::chrono::milliseconds(20)));
  auto client = connect_to(dir.file("node"), SOCK_STREAM);
  ASSERT_TRUE(peer.accept());
  EXPECT_TRUE(peer.quiet(std::chrono::milliseconds(20)));
  ASSERT_TRUE(base::write_fully(client.get(), "abc"));
  // Three of the four bytes asked for have come, so the read times out. Those three are used up:
  // the next read gives "defg", not "abcd".
  EXPECT_EQ(peer.read_exact(4, std::chrono::milliseconds(50)), std::nullopt);
  ASSERT_TRUE(base::write_fully(client.get(), "defg"));
  EXPECT_EQ(peer.read_exact(4), "defg");
  client.reset();
  // The client has closed, so end of stream also reads as no message.
  EXPECT_EQ(peer.read_message(std::chrono::milliseconds(200)), std::nullopt);
}

TEST(SocketPeer, SendsToEveryConnectionAndDropsThoseThatHaveGone) {
  htest::TempDir dir;
  htest::SocketPeer peer(dir.file("node"), SOCK_SEQPACKET);
  auto first = connect_to(dir.file("node"), SOCK_SEQPACKET);
  auto second = connect_to(dir.file("node"), SOCK_SEQPACKET);
  ASSERT_TRUE(peer.wait_connections(2));
  EXPECT_FALSE(peer.wait_connections(3, std::chrono::milliseconds(20)));
  EXPECT_EQ(peer.send_to_all("one"), 2u);
  char buf[8];
  EXPECT_EQ(recv(first.get(), buf, sizeof buf, 0), 3);
  EXPECT_EQ(recv(second.get(), buf, sizeof buf, 0), 3);
  first.reset();
  // With the first client closed, one connection is left to receive "two", and accept_pending()
  // gives the same count.
  EXPECT_EQ(peer.send_to_all("two"), 1u);
  EXPECT_EQ(peer.accept_pending(), 1u);
  EXPECT_EQ(recv(second.get(), buf, sizeof buf, 0), 3);
  peer.hang_up_all();
  // A receive of 0 is the end of the connection, which shows that the hang-up reached the client.
  EXPECT_EQ(recv(second.get(), buf, sizeof buf, 0), 0);
  EXPECT_EQ(peer.send_to_all("three"), 0u);
}

TEST(SocketPeer, SequencedPacketsKeepTheirBoundaries) {
  htest::TempDir dir;
  htest::SocketPeer peer(dir.file("node"), SOCK_SEQPACKET);
  auto client = connect_to(dir.file("node"), SOCK_SEQPACKET);
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(base::write_fully(client.get(), "one"));
  ASSERT_TRUE(base::write_fully(client.get(), "two"));
  // Two writes give two messages; a stream socket could have joined them as "onetwo".
  EXPECT_EQ(peer.read_message(), "one");
  EXPECT_EQ(peer.read_message(), "two");
  peer.hang_up();
  char c;
  EXPECT_EQ(read(client.get(), &c, 1), 0);
}

TEST(Files, TempDirWriteReadAndRemoval) {
  std::filesystem::path kept;
  {
    htest::TempDir dir;
    kept = dir.path();
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after "x".
    htest::write_file(dir.file("a"), std::string("x\0y", 3));
    EXPECT_EQ(htest::read_file(dir.file("a")), std::string("x\0y", 3));
    EXPECT_EQ(htest::read_file(dir.file("missing")), "");
    EXPECT_THROW(htest::write_file(dir.file("no/such/folder"), "z"), std::runtime_error);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(OutputCapture, CollectsWhatIsPrinted) {
  htest::OutputCapture capture;
  std::fprintf(capture.stream(), "%s %d\n", "line", 1);
  EXPECT_EQ(capture.text(), "line 1\n");
  std::fputs("more", capture.stream());
  EXPECT_EQ(capture.text(), "line 1\nmore");
}

TEST(RunProgram, FindsAProgramOnPath) {
  // With no operand after the command string, $0 is the name the shell was started under, so "sh"
  // shows that the name was passed on as given and not as a resolved path.
  const auto r = htest::run_program("sh", {"-c", "echo $0"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "sh\n");
  EXPECT_THROW(htest::run_program("no-such-program-here", {}), std::runtime_error);
}

}  // namespace
