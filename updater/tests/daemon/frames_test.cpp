/*
 * Checks how the running daemon cuts a client's byte stream into frames and answers the calls in
 * them. The fixture starts the daemon before each test, which then writes whole messages with send
 * or hand-cut bytes with send_raw, and checks the replies and often the log. The two verify
 * helpers bracket a call left unfinished: between them the daemon waits for the client's answer,
 * and tests put other traffic into that window.
 */
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "daemon_fixture.h"

namespace {

using daemon_test::FrameClient;
using daemon_test::framed;
using namespace std::chrono_literals;

// Written exactly as the daemon writes a reply, so the same string serves as request and expected
// answer.
const std::string ping = R"({"name":"ping_pong","id":7,"data":{"what":42}})";

class Frames : public daemon_test::DaemonTest {
 protected:
  void SetUp() override { start(); }

  // Starts a "test_verify_zip" call (id 1, "/sdcard/a.zip") on the connection, which then owes
  // the answer to the daemon's "verify_zip" request (id 4294967294).
  static void start_verify_call(FrameClient& client) {
    client.send(R"(["test_verify_zip",1,{"path":"/sdcard/a.zip"}])");
    // A failed ASSERT only leaves this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_EQ(
        client.read_frame(),
        R"({"name":"verify_zip","id":4294967294,"data":{"cert":"test","path":"/sdcard/a.zip"}})");
  }
  // Answers that request as verified, and expects the call's reply.
  static void finish_verify_call(FrameClient& client) {
    client.send(
        R"({"name":"verify_zip","id":4294967294,"data":{"path":"/sdcard/a.zip","success":true}})");
    EXPECT_EQ(
        client.read_frame(),
        R"({"name":"test_verify_zip","id":1,"data":{"path":"/sdcard/a.zip","success":true}})");
  }
};

TEST_F(Frames, PingIsAnsweredWithTheExactBytes) {
  FrameClient client(socket_path());
  client.send(ping);
  EXPECT_EQ(client.read_frame(), ping);
  // The array form with positional data must give the same object-form reply.
  client.send(R"(["ping_pong",7,[42]])");
  EXPECT_EQ(client.read_frame(), ping);
  EXPECT_TRUE(htest::has_text_containing(log(), "updater::client_listener", "Got connection: "));
}

TEST_F(Frames, MergedAndSplitFrames) {
  FrameClient client(socket_path());
  client.send_raw(framed(R"(["ping_pong",1,[1]])") + framed(R"(["ping_pong",2,[2]])"));
  EXPECT_EQ(client.read_frame(), R"({"name":"ping_pong","id":1,"data":{"what":1}})");
  EXPECT_EQ(client.read_frame(), R"({"name":"ping_pong","id":2,"data":{"what":2}})");

  std::string padded = R"({"name":"ping_pong","id":3,"data":{"what":3}})";
  // Trailing spaces are valid JSON; 45 bytes of text and 55 spaces make the payload 100 and, with
  // the 4-byte length, the frame 104.
  padded += std::string(100 - padded.size(), ' ');
  ASSERT_EQ(padded.size(), 100u);
  const std::string whole = framed(padded);
  // The first cut falls inside the length prefix, the second inside the payload: 2 bytes, then 50,
  // then the last 52.
  client.send_raw(whole.substr(0, 2));
  std::this_thread::sleep_for(50ms);
  client.send_raw(whole.substr(2, 50));
  ASSERT_TRUE(
      eventually_logged(5, "updater::codec", "Need 104 bytes, but only have 52 available."));
  client.send_raw(whole.substr(52));
  EXPECT_EQ(client.read_frame(), R"({"name":"ping_pong","id":3,"data":{"what":3}})");
  // Two records for one frame: its size is read once with 52 bytes there and again when all 104
  // are.
  EXPECT_EQ(htest::count_text(log(), "updater::codec", "Decoding frame, size is 100"), 2u);
}

TEST_F(Frames, BadPayloadsAndUnknownNamesGetNoReplyButTheConnectionStays) {
  FrameClient client(socket_path());
  client.send("");
  client.send("\xff\xfe");
  client.send(R"({"name":"ping_pong","id":1})");
  client.send(R"({"name":"foo","id":1,"data":{}})");
  // As the first reply read is the ping's, none of the four frames before it was answered.
  client.send(ping);
  EXPECT_EQ(client.read_frame(), ping);
  const auto records = log();
  EXPECT_EQ(htest::count_text(records, "updater::client_listener",
                              "Failed to deserialize message: Json(\"missing field `data`\")"),
            1u);
  EXPECT_TRUE(htest::has_record(records, 6, "updater::client_listener", "Unexpected message: foo"));
  size_t refused = 0;
  for (const auto& record : records)
    refused += record.text.rfind("Failed to deserialize message: Json(", 0) == 0;
  // The empty payload, the invalid UTF-8 and the missing data field; the call to foo decodes and
  // is refused later, by name.
  EXPECT_EQ(refused, 3u);
}

TEST_F(Frames, OversizedFrameClosesOnlyThatConnection) {
  FrameClient other(socket_path());
  FrameClient client(socket_path());
  // The length reads 0x01000001 in either byte order, one more than 16 MiB. The explicit 4 keeps
  // the zero bytes in the string.
  client.send_raw(std::string("\x01\x00\x00\x01", 4) + "{}");
  EXPECT_TRUE(client.closed_by_peer());
  other.send(ping);
  EXPECT_EQ(other.read_frame(), ping);
}

TEST_F(Frames, HalfAFrameAtTheEndOfTheStreamIsAnError) {
  {
    FrameClient client(socket_path());
    // Ten bytes are the length prefix and six bytes of payload; the stream ends with the scope.
    client.send_raw(framed(ping).substr(0, 10));
  }
  EXPECT_TRUE(eventually_logged(6, "updater::client_listener",
                                "Error in filter_map: bytes remaining on stream"));
}

TEST_F(Frames, HalfClosedClientStillGetsItsReplies) {
  FrameClient client(socket_path());
  client.send_raw(framed(ping) + framed(R"(["ping_pong",8,[8]])"));
  client.shutdown_write();
  EXPECT_EQ(client.read_frame(), ping);
  EXPECT_EQ(client.read_frame(), R"({"name":"ping_pong","id":8,"data":{"what":8}})");
}

TEST_F(Frames, QueuedCallOfAClosedConnectionDoesNotStallTheQueue) {
  FrameClient first(socket_path());
  ASSERT_NO_FATAL_FAILURE(start_verify_call(first));
  {
    FrameClient gone(socket_path());
    gone.send(R"(["test_verify_zip",2,{"path":"/sdcard/b.zip"}])");
    // The frame must have been read before the client goes, or no queued call would be left to
    // test.
    ASSERT_TRUE(eventually_logged(3, "updater::client_listener",
                                  R"(New Frame: ["test_verify_zip",2,{"path":"/sdcard/b.zip"}])"));
  }
  // Gives the daemon time to see the end of the closed connection before its request starts.
  std::this_thread::sleep_for(200ms);
  finish_verify_call(first);
  // Request ids count down, so the queued call's request follows 4294967294.
  EXPECT_TRUE(eventually_logged(6, "updater::calls",
                                "Connection closed before answering request #4294967293"));
  first.send(ping);
  EXPECT_EQ(first.read_frame(), ping);
}

// A client sends more calls than a connection may have in progress, and then the answer that
// the first of them waits for: the connection is read on, so the answer arrives and every call
// is answered.
TEST_F(Frames, AnAnswerBehindMoreCallsThanMayBeInProgressIsRead) {
  FrameClient client(socket_path());
  ASSERT_NO_FATAL_FAILURE(start_verify_call(client));
  std::string calls;
  for (int id = 100; id < 130; ++id) {
    calls += framed(R"(["ping_pong",)" + std::to_string(id) + ",[" + std::to_string(id) + "]]");
  }
  client.send_raw(calls);
  // Expects the verify reply as the next frame, so the 30 pings sent earlier must still be waiting
  // behind that call.
  finish_verify_call(client);
  for (int id = 100; id < 130; ++id) {
    EXPECT_EQ(client.read_frame(), R"({"name":"ping_pong","id":)" + std::to_string(id) +
                                       R"(,"data":{"what":)" + std::to_string(id) + "}}");
  }
}

TEST_F(Frames, ReplyLargerThanTheWriteBufferArrivesWhole) {
  // SetUp has already started a daemon; it is stopped so that the 400 descriptions are in place
  // before the next start.
  daemon.reset();
  for (int i = 0; i < 400; ++i)
    add_description("/system/updater/factory", "package" + std::to_string(i), "1.0.0");
  std::filesystem::remove(root.log_path());
  start();
  FrameClient client(socket_path());
  client.send(R"(["package_list",1,[]])");
  const auto reply = client.read_frame();
  ASSERT_TRUE(reply.has_value());
  // Guards the premise: a smaller reply would not test a write in several parts.
  EXPECT_GT(reply->size(), 8192u);
  EXPECT_EQ(nlohmann::json::parse(*reply)["data"]["packages"].size(), 400u);
}

}  // namespace
