// The client listener in this process, so that a test can hold the dispatch lock itself.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "base/passed_fds.h"
#include "client_connection.h"
#include "client_listener.h"
#include "daemon_fixture.h"
#include "htest/lingering_socket.h"
#include "htest/log_capture.h"
#include "htest/process.h"
#include "log.h"

namespace {

using namespace std::chrono_literals;

class Listener : public htest::HandsetTest {
 protected:
  void SetUp() override {
    updater::init_logging(true);
    std::filesystem::create_directories(root.path("/dev/socket"));
    auto driver = std::make_shared<updater::SharedDriver>(
        updater::Configuration{}, updater::PackageSet{}, updater::PackageSet{});
    dispatch = std::make_shared<updater::DispatchState>(driver);
    ASSERT_TRUE(updater::bind_client_socket(path, acceptor));
    updater::serve_clients(acceptor, io.get_executor(), dispatch, [] {});
    for (auto& worker : workers) worker = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // The accept loop ends with its socket and each connection with its client, so the workers
    // run out of work and return.
    boost::asio::post(acceptor.get_executor(), [this] { acceptor.close(); });
    if (!htest::eventually([this] { return io.stopped(); })) io.stop();
    for (auto& worker : workers) {
      if (worker.joinable()) worker.join();
    }
    // The driver keeps the newest connection as its client.
    std::lock_guard lock(dispatch->driver->lock);
    dispatch->driver->driver.client.reset();
  }

  // How many frames with this payload the connections have read.
  std::size_t frames_seen(const std::string& payload) const {
    return htest::count_text(capture.records(), "updater::client_listener",
                             "New Frame: " + payload);
  }

  const std::string path = root.path("/dev/socket/updater");
  boost::asio::io_context io{2};
  updater::Acceptor acceptor{boost::asio::make_strand(io)};
  std::shared_ptr<updater::DispatchState> dispatch;
  std::thread workers[2];
  htest::LogCapture capture;
};

TEST_F(Listener, FramesAreDecodedWhileTheDispatchLockIsHeld) {
  daemon_test::FrameClient client(path);
  ASSERT_TRUE(client.connected());
  {
    // Another connection's call holds the lock: decoding goes on meanwhile.
    std::lock_guard held(dispatch->lock);
    client.send("[" + std::string(100000, '[') + std::string(100000, ']') + "]");
    client.send("not json");
    EXPECT_TRUE(htest::eventually([&] {
      std::size_t failures = 0;
      for (const auto& record : capture.records()) {
        failures += record.text.starts_with("Failed to deserialize message: ");
      }
      return failures == 2;
    }));
    EXPECT_TRUE(capture.has(6, "updater::client_listener",
                            "Failed to deserialize message: Json(\"recursion limit exceeded\")"));
  }
  client.send(R"(["ping_pong",3,[3]])");
  EXPECT_EQ(client.read_frame(), R"({"name":"ping_pong","id":3,"data":{"what":3}})");
}

// A client passes a lingering socket beside each kind of bytes while its reader waits for the
// lock with a call that came first, so that the copy the listener receives is the last one. The
// protocol carries no descriptors: the socket is let go at once, with no worker waiting for its
// close, and the bytes beside it are read as ever.
TEST_F(Listener, PassedSocketsAreLetGoAndTheBytesBesideThemRead) {
  struct Row {
    const char* what;
    std::string request;  // sent and answered first, without the lock held
    std::string before;   // sent alone
    std::string beside;   // sent with the socket
    std::string after;    // sent alone
    std::string reply;
    size_t copies = 1;  // of the socket, beside the bytes
  };
  const std::string ping = R"({"name":"ping_pong","id":7,"data":{"what":42}})";
  const std::string whole = daemon_test::framed(ping);
  const size_t last = whole.size() - 1;
  const std::string answer = daemon_test::framed(
      R"({"name":"verify_zip","id":4294967294,"data":{"path":"/a.zip","success":true}})");
  const Row rows[] = {
      {"a call", "", "", whole, "", ping},
      {"a call with as many copies as a message carries", "", "", whole, "", ping,
       base::kMaxPassedPerMessage},
      {"the first bytes of a call", "", "", whole.substr(0, 3), whole.substr(3), ping},
      {"the last byte of a call", "", whole.substr(0, last), whole.substr(last), "", ping},
      {"a call of an unknown name", "", "", daemon_test::framed(R"(["foo",1,{}])"), whole, ping},
      {"a frame that does not decode", "", "", daemon_test::framed("not json"), whole, ping},
      {"an empty frame", "", "", daemon_test::framed(""), whole, ping},
      {"an answer to the listener's request", R"(["test_verify_zip",2,{"path":"/a.zip"}])", "",
       answer, "", R"({"name":"test_verify_zip","id":2,"data":{"path":"/a.zip","success":true}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    daemon_test::FrameClient client(path);
    if (!row.request.empty()) {
      client.send(row.request);
      const auto request = client.read_frame();
      ASSERT_TRUE(request.has_value());
      EXPECT_TRUE(request->starts_with(R"({"name":"verify_zip","id":4294967294,)")) << *request;
    }
    htest::LingeringSocket lingering = htest::make_lingering_socket(60s);
    {
      std::lock_guard held(dispatch->lock);
      const std::size_t waiting = frames_seen(R"(["ping_pong",1,[1]])");
      client.send(R"(["ping_pong",1,[1]])");
      ASSERT_TRUE(
          htest::eventually([&] { return frames_seen(R"(["ping_pong",1,[1]])") > waiting; }));
      client.send_raw(row.before);
      ASSERT_TRUE(client.send_passing(row.beside, lingering.socket.get(), row.copies));
      lingering.socket.reset();
      client.send_raw(row.after);
    }
    // The answer lets the running call finish before the ping, which waited for it.
    std::multiset<std::optional<std::string>> replies;
    for (int i = 0; i < 2; ++i) replies.insert(client.read_frame(5s));
    EXPECT_EQ(replies, (std::multiset<std::optional<std::string>>{
                           R"({"name":"ping_pong","id":1,"data":{"what":1}})", row.reply}));
    EXPECT_TRUE(htest::peer_closed(lingering, 5s));
  }
}

TEST_F(Listener, AConnectionClosedWithAPassedSocketQueuedHoldsUpNoWorker) {
  // Each connection's reader waits for the lock with a call whose frame came with the header of
  // a frame too large; once the call has run, the connection is closed with a lingering socket
  // still queued behind, one connection for each worker. The socket is let go at once too.
  const std::string too_large("\x01\x00\x00\x01", 4);
  std::vector<std::unique_ptr<daemon_test::FrameClient>> clients;
  std::vector<htest::LingeringSocket> queued;
  {
    std::lock_guard held(dispatch->lock);
    for (std::size_t i = 0; i < std::size(workers); ++i) {
      clients.push_back(std::make_unique<daemon_test::FrameClient>(path));
      clients.back()->send_raw(daemon_test::framed(R"(["ping_pong",1,[1]])") + too_large);
    }
    ASSERT_TRUE(htest::eventually(
        [&] { return frames_seen(R"(["ping_pong",1,[1]])") == std::size(workers); }));
    for (const auto& client : clients) {
      queued.push_back(htest::make_lingering_socket(60s));
      ASSERT_TRUE(client->send_passing("x", queued.back().socket.get()));
      queued.back().socket.reset();
    }
  }
  for (const auto& client : clients) EXPECT_TRUE(client->closed_by_peer(5s));
  for (const auto& passed : queued) EXPECT_TRUE(htest::peer_closed(passed, 5s));
  daemon_test::FrameClient other(path);
  other.send(R"(["ping_pong",3,[3]])");
  EXPECT_EQ(other.read_frame(5s), R"({"name":"ping_pong","id":3,"data":{"what":3}})");
}

// An idle connection holds no read buffer of its own: the 64 KiB a read takes is one buffer
// for each worker thread.
TEST(ClientConnection, AnIdleConnectionHoldsNoReadBuffer) {
  EXPECT_LT(sizeof(updater::ClientConnection), 4096u);
}

}  // namespace
