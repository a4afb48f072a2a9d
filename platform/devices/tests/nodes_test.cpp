// Kernel nodes: files truncated and written, live nodes served by a socket peer, the journal.
#include "platform/nodes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <thread>

#include "htest/handset_root.h"
#include "htest/socket_peer.h"

namespace {

using namespace std::chrono_literals;

// Raw bytes as written to a node, and the text the journal must show for them.
struct JournalCase {
  std::string bytes;
  std::string shown;
};

class JournalBytes : public ::testing::TestWithParam<JournalCase> {};

TEST_P(JournalBytes, PrintableAsTheyAreOthersEscaped) {
  EXPECT_EQ(platform::journal_bytes(GetParam().bytes), GetParam().shown);
}

// The explicit length keeps the zero byte in the second case. A backslash is escaped too, so a
// literal "\x00" in the data can't be mistaken for an escaped zero. "~" (0x7e) is the last byte
// shown as it is; 0x7f and above are escaped.
INSTANTIATE_TEST_SUITE_P(Journal, JournalBytes,
                         ::testing::Values(JournalCase{"0 8 5", "0 8 5"},
                                           JournalCase{std::string("0\0", 2), "0\\x00"},
                                           JournalCase{"255\n", "255\\x0a"},
                                           JournalCase{"a\\b~", "a\\x5cb~"},
                                           JournalCase{"\x7f\xff", "\\x7f\\xff"}));

class Nodes : public htest::HandsetTest {};

TEST_F(Nodes, AFileIsTruncatedWrittenAndJournaled) {
  root.write_file("/sys/class/leds/red/brightness", "255\n");
  const std::string path = root.path("/sys/class/leds/red/brightness");
  // A length of 2 takes in the terminator of "0", so the file and the journal both get a zero
  // byte. Nothing of the four bytes "255\n" may remain.
  ASSERT_EQ(platform::write_node(path.c_str(), "0", 2), 2);
  EXPECT_EQ(root.read_file("/sys/class/leds/red/brightness"), std::string("0\0", 2));
  ASSERT_EQ(platform::write_node(path.c_str(), "12", 2), 2);
  EXPECT_EQ(root.records("sysfs"), (std::vector<std::string>{path + " 0\\x00", path + " 12"}));

  // Zeroed, so that the single byte read is followed by a terminator and the text ends after "1".
  char buf[8] = {};
  EXPECT_EQ(platform::read_node(path.c_str(), buf, 1), 1);
  EXPECT_EQ(std::string(buf), "1");
}

TEST_F(Nodes, AMissingNodeIsNeverCreated) {
  const std::string path = root.path("/sys/class/timed_output/vibrator/enable");
  errno = 0;
  EXPECT_EQ(platform::write_node(path.c_str(), "100", 3), -1);
  EXPECT_EQ(errno, ENOENT);
  char buf[4];
  errno = 0;
  EXPECT_EQ(platform::read_node(path.c_str(), buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(root.exists("/sys/class/timed_output/vibrator/enable"));
  // A failed write is not journaled.
  EXPECT_TRUE(root.records("sysfs").empty());
}

class LiveNode : public htest::HandsetTest {
 protected:
  // Only the folder is made here; the node itself appears when a test puts a socket peer at one of
  // the paths below.
  void SetUp() override { root.make_dir("/sys/class/qelv_sensorhub/sensor_hub"); }
  const std::string cmd = root.path("/sys/class/qelv_sensorhub/sensor_hub/calibrator_cmd");
  const std::string data = root.path("/sys/class/qelv_sensorhub/sensor_hub/calibrator_data");
};

TEST_F(LiveNode, AWriteIsOnePacketAndJournaled) {
  htest::SocketPeer peer(cmd, SOCK_SEQPACKET);
  ASSERT_EQ(platform::write_node(cmd.c_str(), "0 1 1", 5), 5);
  // Accepting after the write has returned shows that write_node doesn't wait for the peer to take
  // its packet.
  ASSERT_TRUE(peer.accept());
  EXPECT_EQ(peer.read_message(), "0 1 1");
  EXPECT_EQ(root.records("sysfs"), std::vector<std::string>{cmd + " 0 1 1"});
}

TEST_F(LiveNode, EachReadTakesThePeersNextPacketOnANewConnection) {
  htest::SocketPeer peer(data, SOCK_SEQPACKET);
  // read_node blocks until it is answered, so the peer has to answer from a thread of its own. It
  // accepts anew for each value because every read opens its own connection.
  std::thread hub([&] {
    for (const char* value : {"2", "0"}) {
      if (!peer.accept()) return;
      peer.send(value);
      peer.hang_up();
    }
    if (peer.accept()) peer.hang_up();  // closes without a value
  });
  char buf[129];
  for (const char* expected : {"2", "0"}) {
    const ssize_t got = platform::read_node(data.c_str(), buf, sizeof(buf) - 1);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), expected);
  }
  // A peer that closes without sending gives an empty read, not an error.
  EXPECT_EQ(platform::read_node(data.c_str(), buf, sizeof(buf) - 1), 0);
  hub.join();
}

TEST_F(LiveNode, AReadWithoutAnswerFailsAfterTheLimit) {
  // This peer listens but does not accept or send, so the read can end only through its own time
  // limit.
  htest::SocketPeer peer(data, SOCK_SEQPACKET);
  char buf[16];
  errno = 0;
  EXPECT_EQ(platform::read_node(data.c_str(), buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace
