// The client listener in this process, so that a test can hold the dispatch lock itself.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <thread>

#include "client_listener.h"
#include "daemon_fixture.h"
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

}  // namespace
