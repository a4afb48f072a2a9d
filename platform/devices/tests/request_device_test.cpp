/*
 * Checks the packets exchanged between the platform::device_* calls and a socket peer that plays
 * the driver behind "/dev/fm". The fixture connects the two once, and the connection serves the
 * whole test. The first byte tells a packet's kind: the peer sends "R" with data to read and "A"
 * with the answer to a request, and the program sends "W" with written bytes and "I" with a
 * request number and its argument. A request waits for its answer, so tests that answer one run
 * the peer's side on a second thread.
 */
#include "platform/device_io.h"
#include "platform/device_ioctl.h"
#include "platform/handset_root.h"

#include "base/endian.h"
#include "base/unique_fd.h"
#include "htest/handset_root.h"
#include "htest/socket_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

namespace {

using namespace std::string_literals;

class RequestDevice : public htest::HandsetTest {
 protected:
  // The order matters: the peer must be listening before device_open connects, and only then is
  // there a connection to accept.
  void SetUp() override {
    root.make_dir("/dev");
    peer_.emplace(root.path("/dev/fm"), SOCK_SEQPACKET);
    fd_.reset(platform::device_open(root.path("/dev/fm").c_str(), O_RDWR));
    ASSERT_GE(fd_.get(), 0);
    ASSERT_TRUE(peer_->accept());
  }

  // Turns a failure into the text "error <errno>", so that data, end of stream (empty) and failure
  // can each be checked with one string comparison.
  std::string read(size_t n, int timeout_ms = -1) {
    std::string buf(n, '\0');
    const ssize_t got = platform::device_read(fd_.get(), buf.data(), n, timeout_ms);
    if (got < 0) return "error " + std::to_string(errno);
    buf.resize(static_cast<size_t>(got));
    return buf;
  }

  // Builds an answer packet: "A", the result as four little-endian bytes, then the argument bytes.
  // The cast keeps a negative result's bit pattern, so -16 goes out as f0 ff ff ff.
  static std::string answer(int32_t result, const std::string& bytes) {
    std::string packet(1, 'A');
    packet += base::le32_bytes(static_cast<uint32_t>(result));
    return packet + bytes;
  }

  std::optional<htest::SocketPeer> peer_;
  base::unique_fd fd_;
};

TEST_F(RequestDevice, AReadTakesPartOfAPayloadAndKeepsTheRest) {
  peer_->send("Rabcdef");
  peer_->send("Rgh");
  EXPECT_EQ(read(4), "abcd");
  // Room for ten bytes, yet only the rest of the first payload comes back: a read does not join
  // two packets.
  EXPECT_EQ(read(10), "ef");
  EXPECT_EQ(read(10), "gh");
  // With nothing queued, a timeout of 0 fails at once with ETIMEDOUT.
  EXPECT_EQ(read(10, 0), "error " + std::to_string(ETIMEDOUT));

  ASSERT_EQ(platform::device_write(fd_.get(), "\x20\x00\x01\x01", 4), 4);
  EXPECT_EQ(peer_->read_message(), "W\x20\x00\x01\x01"s);
}

TEST_F(RequestDevice, AnswersCarryTheResultAndTheArgumentBytesOfTheirLength) {
  struct Case {
    int32_t result;
    std::string back;  // the argument bytes the peer answers with
    int expected;      // the call's result
    int expected_errno;
  };
  // Results from -4095 to -1 become -1 with that errno; anything lower is no errno and gives EIO.
  // An answer whose argument bytes differ in number from those sent gives EIO whatever its result.
  const Case cases[] = {
      {0, "\x00\x01\x01\x00\x01\x04\xf7\x03"s, 0, 0},
      {3, "\x00\x01\x01\x00\x01\x04\x00\x00"s, 3, 0},
      {-EBUSY, "\x00\x01\x01\x00\x01\x04\x6b\x03"s, -1, EBUSY},
      {0, "\x00\x01\x01\x00\x01\x04\xf7"s, -1, EIO},      // one byte short
      {0, "\x00\x01\x01\x00\x01\x04\xf7\x03\x00"s, -1, EIO},  // one byte over
      {-4095, "\x00\x01\x01\x00\x01\x04\x6b\x03"s, -1, 4095},  // the largest errno
      {-4096, "\x00\x01\x01\x00\x01\x04\x6b\x03"s, -1, EIO},   // no errno
      {INT32_MIN, "\x00\x01\x01\x00\x01\x04\x6b\x03"s, -1, EIO},
  };
  for (const Case& c : cases) {
    const std::string& back = c.back;
    uint8_t seek[8] = {0, 1, 1, 0, 1, 4, 0x6b, 0x03};  // frequency 875
    std::thread driver([&] {
      const auto got = peer_->read_message();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, std::string("I") + base::le32_bytes(0xC004F503) + "\0\1\1\0\1\4\x6b\3"s);
      peer_->send(answer(c.result, back));
    });
    // Cleared on each pass, because the successful rows expect errno to remain 0.
    errno = 0;
    const int result = platform::device_ioctl(fd_.get(), 0xC004F503, seek, sizeof seek);
    driver.join();
    EXPECT_EQ(result, c.expected) << c.result << " " << back.size();
    EXPECT_EQ(errno, c.expected_errno);
    // An answer of the right length replaces the caller's bytes: f7 03 reads back as 1015, 00 00
    // as 0.
    if (back.size() == sizeof seek) {
      EXPECT_EQ(base::load_le16(seek + 6), base::load_le16(&back[6]));
    }
  }
}

TEST_F(RequestDevice, AValueGoesAsFourBytes) {
  std::thread driver([&] {
    // The value itself travels as four little-endian bytes where a request with a buffer carries
    // the buffer's bytes.
    EXPECT_EQ(peer_->read_message(),
              std::string("I") + base::le32_bytes(0x40045301) + base::le32_bytes(2));
    peer_->send(answer(0, base::le32_bytes(2)));
  });
  EXPECT_EQ(platform::device_ioctl_value(fd_.get(), 0x40045301, 2), 0);
  driver.join();
}

TEST_F(RequestDevice, AReadAndARequestOnTwoThreadsEachGetTheirOwnPackets) {
  std::string got;
  // This thread may be waiting on the same descriptor as the request below, so either of them can
  // meet a packet meant for the other.
  std::thread reader([&] { got = read(16); });
  std::thread driver([&] {
    const auto request = peer_->read_message();
    ASSERT_TRUE(request);
    // The read's data comes first, then the answer, then more data.
    peer_->send("R\x01");
    peer_->send(answer(7, base::le32_bytes(105)));
  });
  // The result 7 and the argument 105 differ, so a mix-up of the two would show.
  uint32_t rssi = 0;
  EXPECT_EQ(platform::device_ioctl(fd_.get(), 0xC004F507, &rssi, sizeof rssi), 7);
  EXPECT_EQ(rssi, 105u);
  driver.join();
  reader.join();
  // Compared only after the join, since the reader thread writes got.
  EXPECT_EQ(got, "\x01");
}

TEST_F(RequestDevice, AClosedPeerReadsZeroAfterItsDataAndFailsRequests) {
  peer_->send("Rx");
  peer_->hang_up();
  // Data sent before the hang-up is still delivered; the next read reports the end.
  EXPECT_EQ(read(4), "x");
  EXPECT_EQ(read(4), "");
  uint32_t arg = 0;
  errno = 0;
  EXPECT_EQ(platform::device_ioctl(fd_.get(), 0xC004F507, &arg, sizeof arg), -1);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_EQ(platform::device_write(fd_.get(), "0", 1), -1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace
