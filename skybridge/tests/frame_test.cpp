// Frames, escapes, the CRC and the reply rule.
#include "chip_sim.h"
#include "frame.h"
#include "htest/process.h"
#include "senders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the wire format piece by piece: the CRC, the message body, the flags and escapes around
// it, and the rule that decides whether a reply acknowledges. uart_build_body adds the header and
// CRC, and uart_frame then wraps the finished body without looking inside it. Framing and
// unframing both write their result to the global g_frame_buffer, so the helpers copy it out
// before another call overwrites it. The last test compares the CRC and framing with a separate
// computation in Python.
Bytes framed(const Bytes& body) {
  const size_t n = skybridge::uart_frame(body.data(), body.size());
  return Bytes(skybridge::g_frame_buffer, skybridge::g_frame_buffer + n);
}

std::string hex(const Bytes& bytes) {
  std::string s;
  // Two hex digits and the terminating null that snprintf writes.
  char two[3];
  for (const uint8_t b : bytes) {
    std::snprintf(two, sizeof(two), "%02x", b);
    s += two;
  }
  return s;
}

// Copies the result at once, since the next call to either direction reuses the same buffer.
Bytes unframed(const Bytes& bytes) {
  const size_t n = skybridge::uart_unframe(bytes.data(), bytes.size());
  return Bytes(skybridge::g_frame_buffer, skybridge::g_frame_buffer + n);
}

TEST(Crc16, StandardCheckValue) {
  const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0x31C3 is the published check value of CRC-16/XMODEM for these nine digits. Empty input
  // returns the start value, 0.
  EXPECT_EQ(skybridge::crc16_xmodem(digits.data(), digits.size()), 0x31C3);
  EXPECT_EQ(skybridge::crc16_xmodem(digits.data(), 0), 0);
}

TEST(Frame, ConnectMessageOnTheWire) {
  // The smallest body: two bytes of type, two of length and two of CRC. Here all are zero, because
  // a CRC that starts at 0 stays 0 over zero bytes.
  uint8_t body[6];
  ASSERT_EQ(skybridge::uart_build_body(skybridge::CMD_CONNECT, body, 0), 6u);
  EXPECT_EQ(framed(Bytes(body, body + 6)), (Bytes{0x7E, 0, 0, 0, 0, 0, 0, 0x7E}));
}

TEST(Frame, BodyLayoutIsBigEndianWithTrailingCrc) {
  uint8_t body[14] = {};
  // The payload goes in first, at offset 4. uart_build_body then fills in the header before it and
  // the CRC behind it, so the array needs 6 bytes more than the payload.
  skybridge::put_be32(body + 4, 0x00200120);
  skybridge::put_be32(body + 8, 358400);
  ASSERT_EQ(skybridge::uart_build_body(skybridge::DATA_START, body, 8), 14u);
  // Type 1, length 8, then the two payload words. 358400 is 0x00057800, hence 00 05 78 00.
  EXPECT_EQ(Bytes(body, body + 12),
            (Bytes{0, 1, 0, 8, 0x00, 0x20, 0x01, 0x20, 0x00, 0x05, 0x78, 0x00}));
  // The CRC covers the header as well as the payload: 4 + 8 = 12 bytes.
  EXPECT_EQ(skybridge::get_be16(body + 12), skybridge::crc16_xmodem(body, 12));
}

TEST(Frame, EscapesAndUnescapes) {
  struct Row {
    Bytes body;
    Bytes wire;
  };
  // 0x7E becomes 7D 5E and 0x7D becomes 7D 5D. The last row shows that 5E and 5D mean nothing
  // special without a 7D before them.
  const Row rows[] = {
      {{0x7E, 0x7D}, {0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E}},
      {{0x41, 0x7E, 0x42}, {0x7E, 0x41, 0x7D, 0x5E, 0x42, 0x7E}},
      {{0x5E, 0x5D}, {0x7E, 0x5E, 0x5D, 0x7E}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(framed(row.body), row.wire);
    EXPECT_EQ(unframed(row.wire), row.body);
  }
}

TEST(Unframe, DecodingRules) {
  struct Row {
    const char* name;
    Bytes wire;
    Bytes body;
  };
  // The decoder is lenient: it skips to the first flag, ignores repeated flags, and returns what
  // it has when the closing flag is missing. Rejecting a cut-off reply is therefore left to
  // reply_acknowledges, which checks size and CRC.
  const Row rows[] = {
      {"escape pair decoded on its own", {0x7E, 0x7D, 0x5D, 0x41, 0x7E}, {0x7D, 0x41}},
      {"leading noise and flags skipped",
       {0x11, 0x22, 0x7E, 0x7E, 0x7E, 0x01, 0x02, 0x7E},
       {0x01, 0x02}},
      {"bytes after the closing flag ignored", {0x7E, 0x05, 0x7E, 0x09, 0x7E}, {0x05}},
      {"unknown escape kept", {0x7E, 0x7D, 0x41, 0x7E}, {0x7D, 0x41}},
      {"no closing flag", {0x7E, 0x00, 0x80, 0x00}, {0x00, 0x80, 0x00}},
      {"no flag at all", {0x01, 0x02}, {}},
  };
  for (const Row& row : rows) EXPECT_EQ(unframed(row.wire), row.body) << row.name;
}

TEST(Frame, LargestBodyFitsTheFrameBuffer) {
  // The worst case, as every byte is doubled: 2 * 2566 + 2 flags = 5134, which fills the buffer
  // exactly.
  const Bytes body(skybridge::kMaxBody, 0x7E);
  const Bytes wire = framed(body);
  EXPECT_EQ(wire.size(), skybridge::kFrameBufferSize);
  EXPECT_EQ(skybridge::kFrameBufferSize, 5134u);
  EXPECT_EQ(unframed(wire), body);
  // These zeros need no escapes and would fit, but the limit applies to the body size before
  // escaping, so the result is 0.
  const Bytes too_big(skybridge::kMaxBody + 1, 0);
  EXPECT_EQ(skybridge::uart_frame(too_big.data(), too_big.size()), 0u);
}

TEST(ReplyRule, WhichRepliesAcknowledge) {
  const auto body = [](uint16_t type, bool good_crc) {
    Bytes b = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0, 0, 0};
    // The exclusive or with 1 flips the lowest bit, which gives a CRC that is certain to be wrong.
    skybridge::put_be16(b.data() + 4, static_cast<uint16_t>(skybridge::crc16_xmodem(b.data(), 4) ^
                                                            (good_crc ? 0 : 1)));
    return b;
  };
  struct Row {
    const char* name;
    Bytes reply;
    bool zero_type_acks;
    bool acknowledged;
  };
  // A good CRC is needed in every case. Type 0x0080 then acknowledges any message, type 0 only
  // where the caller allows it, and 0x0081 never does.
  const Row rows[] = {
      {"ACK", body(0x0080, true), false, true},
      {"ACK for a data message", body(0x0080, true), true, true},
      {"type 0 for connect", body(0, true), false, false},
      {"type 0 for a data message", body(0, true), true, true},
      {"refusal", body(0x0081, true), true, false},
      {"ACK with a wrong CRC", body(0x0080, false), true, false},
      {"short reply", {0x00, 0x80, 0x00}, true, false},
      {"length field does not match", {0x00, 0x80, 0x00, 0x02, 0x00, 0x00}, true, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(skybridge::reply_acknowledges(row.reply.data(), row.reply.size(), row.zero_type_acks),
              row.acknowledged)
        << row.name;
  }
}

// The CRC and the framing against python3's binascii.crc_hqx and an escape written there.
TEST(Frame, AgreesWithAnIndependentComputation) {
  // The script must replace 0x7D before 0x7E. The other way round, it would escape again the 0x7D
  // bytes that the first replacement had just inserted.
  const std::string script =
      "import binascii, sys\n"
      "for line in sys.stdin:\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    f = b'\\x7e' + b.replace(b'\\x7d', b'\\x7d\\x5d').replace(b'\\x7e', b'\\x7d\\x5e') + "
      "b'\\x7e'\n"
      "    print('%04x %s' % (binascii.crc_hqx(b, 0), f.hex()))\n";
  std::string input;
  std::vector<Bytes> bodies;
  // Runs from the empty body to 2566 bytes, the largest that uart_frame accepts.
  for (size_t size : {0u, 1u, 2u, 9u, 64u, 300u, 2566u}) {
    Bytes b(size);
    // Puts a flag byte at every seventh position so that escapes occur throughout. For size 9 that
    // is i = 6, where 6 * 37 + 9 = 231 is a multiple of 7.
    for (size_t i = 0; i < size; ++i)
      b[i] = static_cast<uint8_t>((i * 37 + size) % 7 == 0 ? 0x7E : (i * 131 + size) % 256);
    bodies.push_back(b);
    input += hex(b) + "\n";
  }
  const htest::ProcessResult result = htest::run_program("/usr/bin/python3", {"-c", script}, {},
                                                         std::chrono::seconds(30), input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Each output line holds two words, and even an empty body has the frame 7e7e, so reading word
  // by word can't get out of step.
  std::istringstream out(result.out);
  for (const Bytes& b : bodies) {
    std::string crc, frame;
    out >> crc >> frame;
    char ours[8];
    std::snprintf(ours, sizeof(ours), "%04x", skybridge::crc16_xmodem(b.data(), b.size()));
    EXPECT_EQ(crc, ours) << b.size();
    EXPECT_EQ(frame, hex(framed(b))) << b.size();
  }
}

}  // namespace
