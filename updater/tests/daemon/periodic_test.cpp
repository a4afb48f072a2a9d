/*
 * Runs the daemon against a TLS package server inside the test and checks refreshes that a client
 * asks for and those that a timer starts. The fixture points base_url at that server before a test
 * calls start(); the test then picks routes, keys and the output of a faked ip program to set the
 * scene. Results show up as frames on a client's socket and as lines in the daemon's log. Ticks
 * follow the daemon's own clock, so tests poll for a log line or a recorded call, or wait a fixed
 * time, before they judge.
 */
#include <nlohmann/json.hpp>
#include <thread>

#include "daemon_fixture.h"
#include "support/test_ca.h"
#include "support/tls_test_server.h"

namespace {

using daemon_test::FrameClient;
using updater_test::Route;
using namespace std::chrono_literals;

constexpr const char* driver_tag = "updater::update_driver";

// The daemon against a scripted package server.
class WithServer : public daemon_test::DaemonTest {
 protected:
  // The values in keys are raw TOML, so a string carries its own quotes. The test CA goes into the
  // handset root before start(), because the daemon has to accept the server's certificate.
  WithServer() {
    updater_test::TestCa::shared().install(root);
    keys["base_url"] = "\"" + server.url("/repo") + "\"";
    server.set_route("/repo/packages.toml", Route::text("a = \"1.0.0\"\n"));
    server.set_route(
        "/repo/a-1.0.0.toml",
        Route::text("name = \"a\"\nversion = \"1.0.0\"\ndownload_size = 1\ndisk_size = 1\n"));
  }
  // rfind with position 0 can match at the start of the text alone, so this counts lines that
  // begin with the prefix, whatever step number follows.
  size_t standalone_lines() const {
    size_t count = 0;
    for (const auto& record : log())
      count += record.text.rfind("standalone_update_package", 0) == 0;
    return count;
  }
  updater_test::TlsTestServer server;
};

// The same can_update call is made before and after the check: NoPackage at first, then version
// 1.0.0. Nothing but the check in between can explain the change, as update_interval is left at
// the fixture's value.
TEST_F(WithServer, CheckRefreshesTheAvailableSet) {
  start();
  FrameClient client(socket_path());
  client.send(R"(["can_update",1,["a","*"]])");
  EXPECT_EQ(
      client.read_frame(),
      R"({"name":"can_update","id":1,"data":{"error":"NoPackage","name":"a","success":false}})");
  client.send(R"(["check",2,{}])");
  EXPECT_EQ(client.read_frame(), R"({"name":"check","id":2,"data":{}})");
  client.send(R"(["can_update",3,["a","*"]])");
  EXPECT_EQ(client.read_frame(),
            R"({"name":"can_update","id":3,"data":{"name":"a","success":true,"version":"1.0.0"}})");
}

TEST_F(WithServer, CheckAnswersAlsoWhenTheServerFails) {
  // Replaces the good route of the constructor before the daemon starts, so the refresh meets
  // status 500; the check is still answered with empty data.
  server.set_route("/repo/packages.toml", Route::text("oops").with_status(500));
  start();
  FrameClient client(socket_path());
  client.send(R"(["check",2,[]])");
  EXPECT_EQ(client.read_frame(), R"({"name":"check","id":2,"data":{}})");
}

TEST_F(WithServer, CallsOfOtherConnectionsWaitBehindASlowRefresh) {
  server.set_route("/repo/packages.toml", Route::text("a = \"1.0.0\"\n").stalling_head(1.5));
  start();
  FrameClient first(socket_path());
  FrameClient second(socket_path());
  first.send(R"(["check",1,{}])");
  // The second call may go out only once the server has seen the request. Sent earlier, it could
  // be served before the check and the silence expected below would not hold.
  ASSERT_TRUE(htest::eventually([&] { return server.request_count("/repo/packages.toml") > 0; }));
  second.send(R"(["ping_pong",2,[2]])");
  // 400 ms lies well inside the 1.5 s stall, so no answer here means the ping is waiting; it
  // arrives after the check's reply.
  EXPECT_EQ(second.read_frame(400ms), std::nullopt);
  EXPECT_EQ(first.read_frame(), R"({"name":"check","id":1,"data":{}})");
  EXPECT_EQ(second.read_frame(), R"({"name":"ping_pong","id":2,"data":{"what":2}})");
}

class Periodic : public WithServer {
 protected:
  Periodic() { keys["update_interval"] = "1"; }
};

TEST_F(Periodic, WithoutAutoUpdateATickOnlyRefreshes) {
  start();
  // Waits for two ticks rather than one, so that the work of the first has had time to reach the
  // log before it is judged.
  ASSERT_TRUE(htest::eventually(
      [&] { return htest::count_text(log(), "updater_daemon", "Checking updates") >= 2; }));
  EXPECT_TRUE(log_has(4, "updater::update_driver", "Updated available set with 1 packages"));
  EXPECT_EQ(standalone_lines(), 0u);
}

TEST_F(Periodic, OnWifiWithoutAClientNothingIsStarted) {
  keys["auto_update"] = "true";
  programs.add("ip", daemon_test::wifi_routes);
  start();
  // On wifi the update is tried but stops at step 0, since no client is connected; step 1 must not
  // appear.
  ASSERT_TRUE(eventually_logged(6, driver_tag,
                                "Can't check updates without a connection to the web runtime"));
  EXPECT_TRUE(log_has(6, driver_tag, "standalone_update_package 0"));
  EXPECT_FALSE(log_has(6, driver_tag, "standalone_update_package 1"));
}

TEST_F(Periodic, OnCellularNoUpdateIsTried) {
  keys["auto_update"] = "true";
  programs.add("ip", daemon_test::cell_routes);
  start();
  ASSERT_TRUE(htest::eventually(
      [&] { return htest::count_text(log(), "updater_daemon", "Checking updates") >= 2; }));
  EXPECT_EQ(standalone_lines(), 0u);
}

TEST_F(Periodic, TheNewestClientGetsTheAutomaticUpdate) {
  keys["auto_update"] = "true";
  // On a cellular route until both clients are connected, so that no tick updates before.
  programs.add("ip", daemon_test::cell_routes);
  start();
  const auto connections = [&] {
    size_t count = 0;
    for (const auto& record : log()) count += record.text.rfind("Got connection: ", 0) == 0;
    return count;
  };
  FrameClient older(socket_path());
  // Waiting for each connection to be logged fixes their order. Without it the daemon could accept
  // the two the other way round and "newest" would mean nothing.
  ASSERT_TRUE(htest::eventually([&] { return connections() == 1; }));
  FrameClient newest(socket_path());
  ASSERT_TRUE(htest::eventually([&] { return connections() == 2; }));
  programs.add("ip", daemon_test::wifi_routes);
  // The id 4294967295 is the largest unsigned 32-bit number and belongs to no call of this client:
  // the frame comes unasked. The update itself fails, as the server offers a and no root.
  const auto reply = newest.read_frame(20s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(
      *reply,
      R"x({"name":"update_package","id":4294967295,"data":{"error":"Other(\"NoSuchPackage\")",)x"
      R"x("name":"root","success":false}})x");
  EXPECT_EQ(older.read_frame(200ms), std::nullopt);
  for (int step = 0; step <= 5; ++step) {
    EXPECT_TRUE(log_has(6, driver_tag, "standalone_update_package " + std::to_string(step)))
        << step;
  }
}

TEST_F(Periodic, OpenConnectionsAreServedWhileATickWaitsForTheRouteListing) {
  start();
  FrameClient client(socket_path());
  client.send(R"(["ping_pong",1,[1]])");
  ASSERT_EQ(client.read_frame(), R"({"name":"ping_pong","id":1,"data":{"what":1}})");
  programs.add("ip", "", 1);
  // Three failed listings: at least one of them is a tick that now waits and tries again.
  const size_t before = programs.calls("ip").size();
  ASSERT_TRUE(htest::eventually([&] { return programs.calls("ip").size() >= before + 3; }));
  for (const std::string id : {"2", "3"}) {
    client.send("[\"ping_pong\"," + id + ",[" + id + "]]");
    EXPECT_EQ(client.read_frame(),
              R"({"name":"ping_pong","id":)" + id + R"(,"data":{"what":)" + id + "}}");
  }
}

TEST_F(Periodic, WaitsUntilTheRouteListingWorks) {
  programs.add("ip", "", 1);
  start();
  // Longer than the interval of one second, so a tick falls due while the listing still fails.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(htest::count_text(log(), "updater_daemon", "Checking updates"), 0u);
  programs.add("ip", daemon_test::cell_routes);
  EXPECT_TRUE(eventually_logged(4, "updater_daemon", "Checking updates"));
}

}  // namespace
