// The client listener out of descriptors, run in a child process whose descriptor limit is
// lowered below what its bound on connections would need: an accept or a receive that finds no
// room makes room (the idlest connection is closed) and goes on, and the accept loop never ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_listener.h"
#include "daemon.h"
#include "daemon_fixture.h"
#include "htest/lingering_socket.h"
#include "log.h"

namespace {

using daemon_test::FrameClient;
using namespace std::chrono_literals;

const std::string kPing = R"({"name":"ping_pong","id":7,"data":{"what":42}})";

// Serves the listener at path in this (child) process under the descriptor limit, with a bound
// of 4,096 connections, until it is killed; ends with status 1 when the accept loop ends.
[[noreturn]] void serve_in_child(const std::string& path, rlim_t limit) {
  rlimit lowered{};
  getrlimit(RLIMIT_NOFILE, &lowered);
  lowered.rlim_cur = limit;
  if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) _exit(125);
  updater::init_logging(true);
  boost::asio::io_context io{4};
  updater::Acceptor acceptor{boost::asio::make_strand(io)};
  auto driver = std::make_shared<updater::SharedDriver>(
      updater::Configuration{}, updater::PackageSet{}, updater::PackageSet{});
  auto dispatch = std::make_shared<updater::DispatchState>(driver);
  if (!updater::bind_client_socket(path, acceptor)) _exit(124);
  updater::serve_clients(
      acceptor, io.get_executor(), dispatch, [] { _exit(1); },
      std::make_shared<updater::ConnectionRegistry>(4096));
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  _exit(2);
}

struct LimitRow {
  const char* name;
  rlim_t limit;  // the listener's descriptor limit
  int idle;      // clients that connect and say nothing
  int passers;   // clients that pass 253 copies of a lingering socket beside a ping
  // What the listener logs on the way (debug level); empty where the table is full when it
  // logs, as the log file is opened for each record on this host.
  const char* logged;
};

class ListenerLimits : public htest::HandsetTest, public testing::WithParamInterface<LimitRow> {
 protected:
  void TearDown() override {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  // Whether the child still runs.
  bool serving() const { return child > 0 && waitpid(child, nullptr, WNOHANG) == 0; }

  const std::string path = root.path("/dev/socket/updater");
  pid_t child = -1;
};

TEST_P(ListenerLimits, ANewClientIsAnsweredAndAcceptingGoesOn) {
  std::filesystem::create_directories(root.path("/dev/socket"));
  child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) serve_in_child(path, GetParam().limit);
  ASSERT_TRUE(htest::eventually([&] { return std::filesystem::exists(path) || !serving(); }));
  // A first call while the table has room: the sanitizer's checks of the calls on the way need
  // descriptors of their own the first time they meet a type.
  {
    FrameClient first(path);
    first.send(kPing);
    ASSERT_EQ(first.read_frame(5s), kPing);
  }

  std::vector<std::unique_ptr<FrameClient>> idle;
  for (int i = 0; i < GetParam().idle; ++i) {
    idle.push_back(std::make_unique<FrameClient>(path));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  std::vector<std::unique_ptr<FrameClient>> passers;
  std::vector<htest::LingeringSocket> lingering;
  for (int i = 0; i < GetParam().passers; ++i) {
    passers.push_back(std::make_unique<FrameClient>(path));
    lingering.push_back(htest::make_lingering_socket(60s));
    EXPECT_TRUE(passers.back()->send_passing(daemon_test::framed(kPing),
                                             lingering.back().socket.get(), 253));
    lingering.back().socket.reset();
  }
  FrameClient other(path);
  other.send(kPing);
  EXPECT_EQ(other.read_frame(10s), kPing);
  for (const auto& passer : passers) EXPECT_EQ(passer->read_frame(10s), kPing);
  for (const auto& passed : lingering) EXPECT_TRUE(htest::peer_closed(passed, 10s));
  EXPECT_TRUE(serving());
  if (*GetParam().logged != '\0') {
    EXPECT_TRUE(htest::has_text_containing(htest::read_log_file(root.log_path()),
                                           "updater::client_listener", GetParam().logged));
  }
}

// Accept: 400 clients at a limit of 200. Receive: 170 clients at a limit of 400 leave less
// room than 253 descriptors.
INSTANTIATE_TEST_SUITE_P(OutOfDescriptors, ListenerLimits,
                         testing::Values(LimitRow{"Accept", 200, 400, 0, ""},
                                         LimitRow{"Receive", 400, 170, 2,
                                                  "No room for a message's descriptors now"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

class ServingEnd : public htest::HandsetTest {};

// An accept error that cannot pass (a socket that does not listen) ends serving, and the top
// task tells that it ended in failure, so the daemon exits with status 1, never 0.
TEST_F(ServingEnd, AnAcceptErrorThatCannotPassEndsServingAsAFailure) {
  htest::LogCapture capture;
  updater::init_logging(true);
  std::filesystem::create_directories(root.path("/dev/socket"));
  boost::asio::io_context io;
  updater::Acceptor acceptor{boost::asio::make_strand(io)};
  ASSERT_TRUE(updater::bind_client_socket(root.path("/dev/socket/updater"), acceptor));
  auto driver = std::make_shared<updater::SharedDriver>(
      updater::Configuration{}, updater::PackageSet{}, updater::PackageSet{});
  auto dispatch = std::make_shared<updater::DispatchState>(driver);
  updater::PeriodicCheck check;
  check.driver = driver;
  check.executor = io.get_executor();
  // The listening socket becomes one that does not listen: accept fails with EINVAL.
  const base::unique_fd plain(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_GE(::dup3(plain.get(), acceptor.native_handle(), O_CLOEXEC), 0);
  const std::shared_ptr<const bool> failed =
      updater::run_daemon_future(acceptor, dispatch, std::chrono::seconds(3600), check,
                                 std::make_shared<updater::ConnectionRegistry>(16));
  io.run_for(10s);
  EXPECT_TRUE(io.stopped());
  EXPECT_TRUE(*failed);
  EXPECT_TRUE(capture.has(6, "updater::client_listener",
                          "Error in for_each: Invalid argument (os error 22)"));
  EXPECT_FALSE(capture.has_containing("updater::client_listener", "Accepting paused"));
}

}  // namespace
