/*
 * Checks the updater's wire protocol from the outside in: length-prefixed frames, the UTF-8
 * helpers, the JSON envelope of name, id and data, and the typed records read from "data". Frame
 * tests feed decode_frame a growing buffer and look at the status, the bytes left over and the
 * captured log lines. Envelope and record tests go through read_message, and the record ones pass
 * its result on to decode_record. Error texts are compared literally, so rewording a message in
 * the codec breaks these tests.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include <string>

#include "codec.h"
#include "htest/log_capture.h"
#include "log.h"

namespace {

using updater::DecodeStatus;

// Starts from an empty buffer, so the result holds exactly one frame and can be joined to others
// or cut into pieces.
std::string frame_of(const std::string& payload) {
  std::string buffer;
  updater::encode_frame(payload, buffer);
  return buffer;
}

// gtest builds a new fixture for each test, so each has its own capture, constructed before SetUp
// initialises logging.
class FrameCodec : public ::testing::Test {
 protected:
  void SetUp() override { updater::init_logging(true); }
  htest::LogCapture capture;
};

TEST_F(FrameCodec, EncodesLengthBigEndianThenPayload) {
  // The explicit length 7 is needed because the literal starts with NUL bytes, at which a plain C
  // string would end.
  EXPECT_EQ(frame_of("abc"), std::string("\0\0\0\3abc", 7));
  EXPECT_EQ(frame_of(""), std::string("\0\0\0\0", 4));
  // 70000 is 0x00011170, so three of the four length bytes are non-zero and a wrong byte order
  // would show.
  const std::string big(70000, 'x');
  EXPECT_EQ(frame_of(big).substr(0, 4), std::string("\0\x01\x11\x70", 4));
}

TEST_F(FrameCodec, TwoFramesInOneBufferAreDeliveredInOrder) {
  // The two trailing bytes are the start of a third length prefix. They must still be in the
  // buffer after both frames are taken out.
  std::string buffer = frame_of("first") + frame_of("second") + std::string("\0\0", 2);
  std::string payload;
  ASSERT_EQ(updater::decode_frame(buffer, payload), DecodeStatus::Frame);
  EXPECT_EQ(payload, "first");
  ASSERT_EQ(updater::decode_frame(buffer, payload), DecodeStatus::Frame);
  EXPECT_EQ(payload, "second");
  EXPECT_EQ(updater::decode_frame(buffer, payload), DecodeStatus::NeedMore);
  EXPECT_EQ(buffer, std::string("\0\0", 2));
  EXPECT_TRUE(capture.has(4, "updater::codec", "Decoding frame, size is 5"));
}

// The length is unknown until four bytes have arrived, so there is no size to report yet and the
// log stays empty. The next three bytes complete the prefix 0,0,0,1 and bring the one-byte
// payload.
TEST_F(FrameCodec, SplitLengthPrefixLogsNothingUntilComplete) {
  std::string buffer("\0\0", 2);
  std::string payload;
  EXPECT_EQ(updater::decode_frame(buffer, payload), DecodeStatus::NeedMore);
  EXPECT_TRUE(capture.records().empty());
  buffer += std::string("\0\1x", 3);
  ASSERT_EQ(updater::decode_frame(buffer, payload), DecodeStatus::Frame);
  EXPECT_EQ(payload, "x");
}

TEST_F(FrameCodec, HalfAFrameLogsTheShortfallEachTime) {
  const std::string whole = frame_of(std::string(100, 'p'));
  // 54 bytes are the 4-byte prefix and 50 of the 100 payload bytes. The whole frame needs 104, the
  // figure in the expected message.
  std::string buffer = whole.substr(0, 54);
  std::string payload;
  EXPECT_EQ(updater::decode_frame(buffer, payload), DecodeStatus::NeedMore);
  EXPECT_TRUE(capture.has(4, "updater::codec", "Decoding frame, size is 100"));
  EXPECT_TRUE(capture.has(5, "updater::codec", "Need 104 bytes, but only have 54 available."));
  // An incomplete frame must stay in the buffer whole, prefix included, or appending the rest
  // would not give a decodable frame.
  EXPECT_EQ(buffer.size(), 54u);
  buffer += whole.substr(54);
  ASSERT_EQ(updater::decode_frame(buffer, payload), DecodeStatus::Frame);
  EXPECT_EQ(payload, std::string(100, 'p'));
  EXPECT_TRUE(buffer.empty());
}

// The prefix announces 4294967295 bytes, and 4 more for the prefix make 4294967299. In 32 bits
// that sum would wrap to 3, and the 4 bytes at hand would look like enough.
TEST_F(FrameCodec, LengthArithmeticDoesNotWrap) {
  std::string buffer("\xff\xff\xff\xff", 4);
  std::string payload;
  // The limit is raised to the maximum so that the size check does not refuse the frame before the
  // sum is reached.
  EXPECT_EQ(updater::decode_frame(buffer, payload, UINT64_MAX), DecodeStatus::NeedMore);
  EXPECT_TRUE(
      capture.has(5, "updater::codec", "Need 4294967299 bytes, but only have 4 available."));
}

TEST_F(FrameCodec, OversizedFrameIsRefused) {
  // 0x01000001 is 16777217, one byte over the default limit. "abc" is a separate literal because a
  // hex escape would swallow those letters as further digits. Only three payload bytes are
  // present, so the refusal must come from the prefix and not wait for the rest.
  std::string buffer = std::string("\x01\x00\x00\x01", 4) + "abc";
  std::string payload;
  EXPECT_EQ(updater::decode_frame(buffer, payload), DecodeStatus::TooLarge);
  EXPECT_TRUE(capture.has(6, "updater::codec",
                          "Frame of 16777217 bytes refused: the limit is 16777216 bytes"));
}

TEST(Utf8, ValidityAndReplacement) {
  EXPECT_TRUE(updater::is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // A lead byte that announces a second byte, with nothing after it.
  EXPECT_FALSE(updater::is_valid_utf8("\xc3"));
  EXPECT_FALSE(updater::is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(updater::is_valid_utf8("\xc0\xaf"));      // overlong
  // The literals are split before "b" because it is a hex digit and would join the escape. The
  // expected bytes ef bf bd are U+FFFD, the replacement character.
  EXPECT_EQ(updater::lossy_utf8("a\xff"
                                "b"),
            "a\xef\xbf\xbd"
            "b");
  // The two bytes begin a three-byte sequence that is cut short. Together they become one
  // replacement character, not one each.
  EXPECT_EQ(updater::lossy_utf8("a\xe2\x82"
                                "b"),
            "a\xef\xbf\xbd"
            "b");
}

// --- envelopes ---

struct EnvelopeCase {
  std::string payload;
  std::string error;  // empty: decodes
};

class EnvelopeRead : public ::testing::TestWithParam<EnvelopeCase> {};

// The error is searched for as a substring, so a case may give just the telling part, such as
// "expected u32".
TEST_P(EnvelopeRead, DecodesOrGivesTheError) {
  const auto& c = GetParam();
  auto result = updater::read_message(c.payload);
  if (c.error.empty()) {
    ASSERT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
  }
}

// The envelope may be an object or an array in the order name, id, data, and unknown keys are
// ignored. The id must fit in 32 bits: 4294967295 decodes and 4294967296 does not. An array that
// is too short and one that is too long give different errors. The last case is an ordinary
// literal because a raw string would not turn \xff into the invalid byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeRead,
    ::testing::Values(
        EnvelopeCase{R"({"name":"ping_pong","id":1,"data":{"what":5}})", ""},
        EnvelopeCase{R"( ["ping_pong",1,{"what":5}] )", ""},
        EnvelopeCase{R"({"name":"x","id":4294967295,"data":null,"extra":[1,{"a":2}]})", ""},
        EnvelopeCase{R"({"name":"x","id":1})", "missing field `data`"},
        EnvelopeCase{R"({"id":1,"data":1})", "missing field `name`"},
        EnvelopeCase{R"({"name":"x","id":-1,"data":1})",
                     "invalid value: integer `-1`, expected u32"},
        EnvelopeCase{R"({"name":"x","id":4294967296,"data":1})", "expected u32"},
        EnvelopeCase{R"({"name":"x","id":1.5,"data":1})", "expected u32"},
        EnvelopeCase{R"({"name":7,"id":1,"data":1})",
                     "invalid type: integer `7`, expected a string"},
        EnvelopeCase{R"({"name":"x","name":"y","id":1,"data":1})", "duplicate field `name`"},
        EnvelopeCase{R"({"name":"x","id":1,"data":1,"data":2})", "duplicate field `data`"},
        EnvelopeCase{R"(["x",1])", "invalid length 2, expected struct Message with 3 elements"},
        EnvelopeCase{R"(["x",1,2,3])", "fewer elements in array"},
        EnvelopeCase{R"("x")", "expected struct Message"},
        EnvelopeCase{R"({"name":"x","id":1,"data":1} x)", "parse error"},
        EnvelopeCase{"", "parse error"},
        EnvelopeCase{"{\"name\":\"\xff\",\"id\":1,\"data\":1}", "parse error"}));

TEST(EnvelopeWrite, PingReplyIsTheExactBytes) {
  const std::string text = updater::write_message("ping_pong", 7, updater::Json{{"what", 42}});
  EXPECT_EQ(text, R"({"name":"ping_pong","id":7,"data":{"what":42}})");
  EXPECT_EQ(text.size(), 46u);
}

TEST(EnvelopeWrite, KeysSortedAndStringsEscaped) {
  updater::Json data;
  data["version"] = "1.0.0";
  data["success"] = true;
  data["name"] = std::string("a/b \"q\" \\ \x01\x1f\b\t\n\f\r \xc3\xa9");
  data["nested"] = updater::Json{{"z", 1}, {"a", updater::Json::array({2, 1})}};
  EXPECT_EQ(updater::write_message("package_info", 4294967295u, data),
            "{\"name\":\"package_info\",\"id\":4294967295,\"data\":{\"name\":"
            "\"a/b \\\"q\\\" \\\\ \\u0001\\u001f\\b\\t\\n\\f\\r \xc3\xa9\","
            "\"nested\":{\"a\":[2,1],\"z\":1},\"success\":true,\"version\":\"1.0.0\"}}");
}

// --- records in "data" ---

template <typename Record>
std::optional<std::string> decode(const std::string& envelope, Record& record) {
  // The result is dereferenced without a check, so the envelope itself must be valid; only the
  // record inside may be wrong. Returns nullopt on success and the error text otherwise.
  auto message = updater::read_message(envelope);
  return updater::decode_record(*message, record);
}

TEST(Records, PingByKeyOrPosition) {
  updater::Ping ping;
  EXPECT_EQ(decode(R"({"name":"p","id":1,"data":{"what":42,"other":"x"}})", ping), std::nullopt);
  EXPECT_EQ(ping.what, 42u);
  EXPECT_EQ(decode(R"(["p",1,[43]])", ping), std::nullopt);
  EXPECT_EQ(ping.what, 43u);
}

struct RecordErrorCase {
  std::string data;
  std::string error;
};

class PingErrors : public ::testing::TestWithParam<RecordErrorCase> {};

// The case's data is pasted as raw JSON after the "data" key. The whole text must match here,
// unlike in EnvelopeRead.
TEST_P(PingErrors, GiveTheDecoderText) {
  updater::Ping ping;
  auto error = decode(R"({"name":"p","id":1,"data":)" + GetParam().data + "}", ping);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PingErrors,
    ::testing::Values(
        RecordErrorCase{"[]", "invalid length 0, expected struct Ping with 1 element"},
        RecordErrorCase{"[1,2]", "fewer elements in array"},
        RecordErrorCase{"{}", "missing field `what`"},
        RecordErrorCase{R"({"what":1,"what":2})", "duplicate field `what`"},
        RecordErrorCase{R"({"what":"1"})", "invalid type: string \"1\", expected u32"},
        RecordErrorCase{"null", "invalid type: null, expected struct Ping"},
        RecordErrorCase{"5", "invalid type: integer `5`, expected struct Ping"}));

TEST(Records, TwoFieldRecordNamesItselfInTheLengthError) {
  updater::CanUpdateRequest request;
  EXPECT_EQ(decode(R"(["c",1,["a"]])", request),
            "invalid length 1, expected struct CanUpdateRequest with 2 elements");
  EXPECT_EQ(decode(R"(["c",1,["a","^1"]])", request), std::nullopt);
  EXPECT_EQ(request.name, "a");
  EXPECT_EQ(request.version, "^1");
}

// With no fields to fill, any key is an unknown one and is ignored, but an array element is one
// too many. Null is neither form and is refused.
TEST(Records, EmptyRecordAcceptsAnyObjectAndOnlyTheEmptyArray) {
  updater::StatusRequest status;
  EXPECT_EQ(decode(R"(["s",1,{"x":1}])", status), std::nullopt);
  EXPECT_EQ(decode(R"(["s",1,[]])", status), std::nullopt);
  EXPECT_EQ(decode(R"(["s",1,[1]])", status), "fewer elements in array");
  EXPECT_EQ(decode(R"(["s",1,null])", status), "invalid type: null, expected struct StatusRequest");
}

// The repeated key sits in an ignored part of the envelope, so it must neither raise the duplicate
// error nor reach the record, which keeps 3.
TEST(Records, DuplicateOutsideDataIsNotADuplicateField) {
  updater::Ping ping;
  EXPECT_EQ(decode(R"({"extra":{"what":1,"what":2},"name":"p","id":1,"data":{"what":3}})", ping),
            std::nullopt);
  EXPECT_EQ(ping.what, 3u);
}

// Only the keyed form may leave out error. The positional form must give all three elements, so
// two are a length error.
TEST(Records, VerifyZipResponseErrorIsOptional) {
  updater::VerifyZipResponse answer;
  EXPECT_EQ(decode(R"(["v",1,{"path":"/a.zip","success":true}])", answer), std::nullopt);
  EXPECT_TRUE(answer.success);
  EXPECT_FALSE(answer.error.has_value());
  EXPECT_EQ(decode(R"(["v",1,["/a.zip",false,"bad"]])", answer), std::nullopt);
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.error, "bad");
  EXPECT_EQ(decode(R"(["v",1,["/a.zip",false]])", answer),
            "invalid length 2, expected struct VerifyZipResponse with 3 elements");
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(updater::debug_quoted("a\"b\\c\n"), R"("a\"b\\c\n")");
}

// --- nesting ---

// An envelope whose "data" nests `depth` arrays or objects.
std::string nested_envelope(std::size_t depth, bool objects) {
  std::string text = R"({"name":"ping_pong","id":1,"data":)";
  // With objects and depth 2 this gives {"a":{"a":1}}, and with arrays [[1]].
  for (std::size_t i = 0; i < depth; ++i) text += objects ? R"({"a":)" : "[";
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text + "}";
}

TEST(EnvelopeNesting, DeepFramesAreAnErrorAndFramesWithinTheLimitDecode) {
  for (const bool objects : {false, true}) {
    SCOPED_TRACE(objects);
    // The envelope is the first level.
    EXPECT_TRUE(updater::read_message(nested_envelope(updater::max_json_nesting - 1, objects)));
    // A depth equal to the limit is one level too many once the envelope is counted. 300000 levels
    // must give the same error instead of exhausting the stack.
    for (const std::size_t depth : {updater::max_json_nesting, std::size_t{300000}}) {
      const auto result = updater::read_message(nested_envelope(depth, objects));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "recursion limit exceeded");
    }
  }
}

}  // namespace
