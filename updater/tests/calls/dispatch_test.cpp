/*
 * Checks how incoming frames become calls: decoding, the one queue, the routing of answers to
 * waiting calls, the closing of a connection, and the limits on logged text and nesting. Tests
 * feed payloads through frame() and use next() where a finished call would move the queue on.
 * Replies are then read from a connection's sink and log lines from the capture. The busy flag,
 * the queue and the pending map belong to the dispatch state and are shared by all connections;
 * some tests fill them by hand to reach a situation directly.
 */
#include "calls_fixture.h"

namespace {

using calls_test::CallsTest;
using calls_test::Connection;

class Dispatch : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    make_daemon({}, {});
  }
};

// A request may be an object or an array of name, id and data, and the data may itself be an
// object or a list of fields by position. The reply takes the object form in each case.
TEST_F(Dispatch, PingInBothFormsGetsTheSameReply) {
  EXPECT_EQ(call(R"({"name":"ping_pong","id":1,"data":{"what":5}})"),
            R"({"name":"ping_pong","id":1,"data":{"what":5}})");
  EXPECT_EQ(call(R"(["ping_pong",1,{"what":5}])"),
            R"({"name":"ping_pong","id":1,"data":{"what":5}})");
  EXPECT_EQ(call(R"({"name":"ping_pong","id":7,"data":[42]})"),
            R"({"name":"ping_pong","id":7,"data":{"what":42}})");
  EXPECT_EQ(client.done_count, 3);
  EXPECT_TRUE(capture.has(3, "updater::client_listener",
                          R"(New Frame: {"name":"ping_pong","id":1,"data":{"what":5}})"));
}

TEST_F(Dispatch, UndecodablePayloadsAreLoggedAndDropped) {
  // Three kinds of bad input: an id outside the unsigned 32-bit range, an empty payload, and a
  // byte that is not valid UTF-8. None may set the busy flag, or later requests would queue behind
  // a call that never ends.
  frame(client, R"({"name":"ping_pong","id":-1,"data":{}})");
  frame(client, "");
  frame(client, "{\"name\":\"\xff\"}");
  EXPECT_TRUE(client.sink->take().empty());
  EXPECT_FALSE(dispatch->busy);
  EXPECT_TRUE(capture.has(
      6, "updater::client_listener",
      "Failed to deserialize message: Json(\"invalid value: integer `-1`, expected u32\")"));
  // The bytes ef bf bd are U+FFFD, the replacement character, which stands in the log for the
  // invalid byte ff.
  EXPECT_TRUE(capture.has(3, "updater::client_listener", "New Frame: {\"name\":\"\xef\xbf\xbd\"}"));
  // The next valid request is served.
  EXPECT_EQ(call(R"(["ping_pong",2,[1]])"), R"({"name":"ping_pong","id":2,"data":{"what":1}})");
}

TEST_F(Dispatch, RequestsWaitInOneQueueForAllConnections) {
  Connection other;
  frame(client, R"(["ping_pong",1,[1]])");
  EXPECT_TRUE(dispatch->busy);
  frame(other, R"(["ping_pong",2,[2]])");
  frame(client, R"(["foo",3,{}])");
  frame(client, R"(["ping_pong",4,[4]])");
  // The reply to request 1 is already out, yet the dispatcher stays busy until next(), so 2, 3 and
  // 4 are still queued.
  EXPECT_EQ(client.sink->take(),
            std::vector<std::string>{R"({"name":"ping_pong","id":1,"data":{"what":1}})"});
  EXPECT_TRUE(other.sink->take().empty());

  next();  // the first call's done signal
  EXPECT_EQ(other.sink->take(),
            std::vector<std::string>{R"({"name":"ping_pong","id":2,"data":{"what":2}})"});
  EXPECT_EQ(other.done_count, 1);
  // A refused request gives no done signal, so the dispatcher has to go on by itself; otherwise
  // request 4 would be stuck. This one step therefore consumes both 3 and 4.
  next();  // foo is refused and the request behind it starts at once
  EXPECT_TRUE(capture.has(6, "updater::client_listener", "Unexpected message: foo"));
  EXPECT_EQ(client.sink->take(),
            std::vector<std::string>{R"({"name":"ping_pong","id":4,"data":{"what":4}})"});
  EXPECT_TRUE(dispatch->busy);
  // The queue is empty now, so this step clears the busy flag.
  next();
  EXPECT_FALSE(dispatch->busy);
}

TEST_F(Dispatch, UnknownNameWhileIdleLeavesTheDaemonIdle) {
  frame(client, R"({"name":"foo","id":1,"data":null})");
  EXPECT_TRUE(client.sink->take().empty());
  EXPECT_FALSE(dispatch->busy);
  EXPECT_EQ(client.done_count, 0);
}

// A call that waits for an answer and records what reaches it.
class WaitingCall : public updater::PendingCall {
 public:
  // Replies and signals done through the senders it is handed, so a test can see which
  // connection's senders the dispatcher passed on.
  void answer(const updater::Message& message, updater::DispatchState&,
              const updater::OutgoingSender& out, const updater::DoneSender& done) override {
    answers.push_back(message.data.dump());
    out.send("answered");
    done.signal();
  }
  std::vector<std::string> answers;
};

TEST_F(Dispatch, AnswersAreRoutedByIdOnlyFromTheirConnection) {
  Connection other;
  auto call = std::make_shared<WaitingCall>();
  // Sets up a call in progress by hand: an entry under the id it waits for, with its connection's
  // senders, and the busy flag that such a call would hold.
  dispatch->pending[4294967294u] = {call, client.out, client.done};
  dispatch->busy = true;

  // The same id from another connection is an ordinary request: queued behind the busy call.
  frame(other, R"({"name":"verify_zip","id":4294967294,"data":{"path":"x","success":true}})");
  EXPECT_TRUE(call->answers.empty());
  EXPECT_EQ(dispatch->queue.size(), 1u);

  // Id and connection both match now, so the answer goes straight to the call although the
  // dispatcher is busy. If it were queued, the call would wait for a message that is itself
  // waiting for the call to end.
  frame(client, R"({"name":"verify_zip","id":4294967294,"data":{"path":"x","success":true}})");
  EXPECT_EQ(call->answers, std::vector<std::string>{R"({"path":"x","success":true})"});
  EXPECT_TRUE(dispatch->pending.empty());
  EXPECT_TRUE(capture.has(3, "updater::client_listener",
                          "Found a handler for message verify_zip#4294967294"));
  EXPECT_EQ(client.sink->take(), std::vector<std::string>{"answered"});

  // A second answer is no longer pending: dispatched by its name, after the queued one.
  frame(client, R"({"name":"verify_zip","id":4294967294,"data":{"path":"x","success":true}})");
  // The queue holds two verify_zip messages, one from each connection. Neither is accepted as a
  // request, so a single step refuses both and leaves the dispatcher idle.
  next();
  EXPECT_EQ(capture.records().size() > 0, true);
  EXPECT_EQ(htest::count_text(capture.records(), "updater::client_listener",
                              "Unexpected message: verify_zip"),
            2u);
  EXPECT_FALSE(dispatch->busy);
}

TEST_F(Dispatch, ClosedConnectionFailsItsPendingAnswers) {
  Connection other;
  auto mine = std::make_shared<WaitingCall>();
  auto theirs = std::make_shared<WaitingCall>();
  dispatch->pending[10] = {mine, client.out, client.done};
  dispatch->pending[11] = {theirs, other.out, other.done};
  {
    // Takes the same lock that the fixture holds around handle_frame and process_next_request.
    std::lock_guard lock(dispatch->lock);
    updater::connection_closed(*dispatch, client.out.connection());
  }
  ASSERT_EQ(mine->answers.size(), 1u);
  // The waiting call gets a made-up failure through its normal answer path, with the path and
  // success fields a real answer carries. It can thus finish and signal done, which the count of 1
  // below confirms.
  EXPECT_EQ(mine->answers[0], R"({"error":"connection closed","path":"","success":false})");
  EXPECT_TRUE(theirs->answers.empty());
  EXPECT_EQ(dispatch->pending.size(), 1u);
  EXPECT_EQ(client.done_count, 1);
}

TEST(Senders, TheSinkLearnsWhenTheLastCopyIsGone) {
  auto sink = std::make_shared<calls_test::Sink>();
  {
    updater::OutgoingSender first(sink);
    updater::OutgoingSender second = first;
    second.send("a");
    // Replacing the first sender leaves the second copy alive, so the sink is not told yet. The
    // end of the block destroys that copy and the count goes to 1. The test's own pointer to the
    // sink does not count as a sender.
    first = updater::OutgoingSender();
    EXPECT_EQ(sink->gone(), 0);
  }
  EXPECT_EQ(sink->gone(), 1);
  EXPECT_EQ(sink->take(), std::vector<std::string>{"a"});
}

TEST_F(Dispatch, TheLogShowsTheStartOfALongFrameAndItsSize) {
  // The name is 1 + 70000 = 70001 bytes long, the size expected in the second log line. Frame and
  // name are each cut to 1024 bytes, with the full size added.
  const std::string name = "x" + std::string(70000, 'y');
  const std::string payload = R"({"name":")" + name + R"(","id":1,"data":{}})";
  frame(client, payload);
  EXPECT_TRUE(capture.has(3, "updater::client_listener",
                          "New Frame: " + payload.substr(0, 1024) + "\u2026 (" +
                              std::to_string(payload.size()) + " bytes)"));
  EXPECT_TRUE(capture.has(6, "updater::client_listener",
                          "Unexpected message: " + name.substr(0, 1024) + "\u2026 (70001 bytes)"));
  // A character that the cut would split is left out whole.
  const std::string accents = R"({"name":")" + std::string(1014, 'a') + "\u00e9\u00e9\"}";
  // The opening text takes 9 bytes and the letters 1014, so the first two-byte accent covers
  // offsets 1023 and 1024. A cut at 1024 would split it, so 1023 bytes are kept. The whole is 1023
  // + 4 + 2 = 1029 bytes.
  frame(client, accents);
  EXPECT_TRUE(capture.has(3, "updater::client_listener",
                          "New Frame: " + accents.substr(0, 1023) + "\u2026 (1029 bytes)"));
  frame(client, "[1]");
  EXPECT_TRUE(capture.has(3, "updater::client_listener", "New Frame: [1]"));
}

TEST_F(Dispatch, AFrameNestedTooDeepIsDroppedAndTheNextIsServed) {
  // Half a million nested arrays could exhaust the stack of a recursive parser, so the depth limit
  // must stop the decoding with an ordinary error.
  frame(client, R"(["ping_pong",1,)" + std::string(500000, '[') + std::string(500000, ']') + "]");
  EXPECT_TRUE(client.sink->take().empty());
  EXPECT_TRUE(capture.has(6, "updater::client_listener",
                          "Failed to deserialize message: Json(\"recursion limit exceeded\")"));
  EXPECT_EQ(call(R"(["ping_pong",2,[1]])"), R"({"name":"ping_pong","id":2,"data":{"what":1}})");
}

}  // namespace
