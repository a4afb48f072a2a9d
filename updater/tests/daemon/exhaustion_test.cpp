// The running daemon under exhaustion: more idle connections than descriptors, descriptors
// passed near the limit, and clients that flood calls without reading their replies. Other clients
// are answered all the same, the daemon goes on, and its memory stays bounded.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "daemon_fixture.h"
#include "htest/lingering_socket.h"

namespace {

using daemon_test::FrameClient;
using namespace std::chrono_literals;

const std::string kPing = R"({"name":"ping_pong","id":7,"data":{"what":42}})";

// A non-blocking connection to path; retried while the listener's queue is full, until the
// deadline. Empty when it could not be made.
base::unique_fd connect_idle(const std::string& path, std::chrono::steady_clock::time_point until) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  while (std::chrono::steady_clock::now() < until) {
    base::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fd;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (errno != EAGAIN) return base::unique_fd();
    std::this_thread::sleep_for(1ms);
  }
  return base::unique_fd();
}

// The resident memory of a process in KiB, from /proc/<pid>/status (0 when unknown).
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The ping answered on a fresh connection within the time.
bool answers_ping(const std::string& path, std::chrono::milliseconds within) {
  FrameClient client(path);
  client.send(kPing);
  return client.read_frame(within) == kPing;
}

class Exhaustion : public daemon_test::DaemonTest {};

// With max_connections = 3, a fourth client closes the connection idle longest, which its
// client sees at once; the others are still served.
TEST_F(Exhaustion, TheConfiguredBoundClosesTheIdlestConnectionForANewClient) {
  keys["max_connections"] = "3";
  start();
  std::vector<std::unique_ptr<FrameClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<FrameClient>(socket_path()));
    held.back()->send(kPing);
    ASSERT_EQ(held.back()->read_frame(5s), kPing);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answers_ping(socket_path(), 5s));
  EXPECT_TRUE(held[0]->closed_by_peer(5s));
  for (int i = 1; i < 3; ++i) {
    held[i]->send(kPing);
    EXPECT_EQ(held[i]->read_frame(5s), kPing) << i;
  }
}

struct IdleRow {
  const char* name;
  int idle;     // clients that connect and say nothing
  int passers;  // clients that pass 253 copies of a lingering socket beside a ping
};

class IdleClients : public daemon_test::DaemonTest, public testing::WithParamInterface<IdleRow> {};

// At a descriptor limit of 1,024, clients connect and say nothing, more of them than the
// daemon has descriptors, and some pass as many descriptors as a message can carry. The
// connections are bounded with room kept for a message's descriptors, the idlest make room for
// new ones, no worker waits for a passed socket's close, and a new client is answered.
TEST_P(IdleClients, ANewClientIsAnsweredAtADescriptorLimitOf1024) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < 1400) GTEST_SKIP() << "the test needs 1,400 descriptors of its own";
  start(1024);
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::vector<base::unique_fd> idle;
  for (int i = 0; i < GetParam().idle; ++i) {
    idle.push_back(connect_idle(socket_path(), until));
    if (!idle.back()) break;
  }
  EXPECT_EQ(idle.size(), static_cast<std::size_t>(GetParam().idle));
  EXPECT_TRUE(idle.back().valid());
  std::vector<std::unique_ptr<FrameClient>> passers;
  std::vector<htest::LingeringSocket> lingering;
  for (int i = 0; i < GetParam().passers; ++i) {
    passers.push_back(std::make_unique<FrameClient>(socket_path()));
    lingering.push_back(htest::make_lingering_socket(60s));
    EXPECT_TRUE(passers.back()->send_passing(daemon_test::framed(kPing),
                                             lingering.back().socket.get(), 253));
    lingering.back().socket.reset();
  }
  EXPECT_TRUE(answers_ping(socket_path(), 5s));
  for (const auto& passer : passers) EXPECT_EQ(passer->read_frame(5s), kPing);
  for (const auto& passed : lingering) EXPECT_TRUE(htest::peer_closed(passed, 5s));
  EXPECT_TRUE(answers_ping(socket_path(), 5s));
  EXPECT_TRUE(daemon->running());
  EXPECT_FALSE(log_has(6, "updater::client_listener",
                       "Error in for_each: Too many open files (os error 24)"));
}

INSTANTIATE_TEST_SUITE_P(Exhaustion, IdleClients,
                         testing::Values(IdleRow{"Idle", 1100, 0},
                                         IdleRow{"IdleAndPassing", 800, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sixteen clients send pings as fast as they can and never read. Each connection is read no
// further while its calls and unsent replies are at their bound, so the daemon's memory stays
// bounded and another client is answered promptly.
TEST_F(Exhaustion, ClientsThatFloodCallsWithoutReadingHoldUpNobody) {
  // Freed memory is given back at once, so that the resident size shows what the daemon holds.
  extra_env.push_back("ASAN_OPTIONS=quarantine_size_mb=1:detect_leaks=1:abort_on_error=0");
  start();
  const long before = resident_kib(daemon->pid());
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += daemon_test::framed(kPing);
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  for (int i = 0; i < 16; ++i) {
    flooders.emplace_back([&] {
      base::unique_fd fd = connect_idle(socket_path(), std::chrono::steady_clock::now() + 5s);
      std::size_t at = 0;
      while (fd && !stop) {
        const ssize_t sent =
            ::send(fd.get(), burst.data() + at, burst.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
          at = (at + static_cast<std::size_t>(sent)) % burst.size();
        } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
          break;
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  long most = 0;
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(answers_ping(socket_path(), 2s)) << "round " << round;
    most = std::max(most, resident_kib(daemon->pid()));
  }
  stop = true;
  for (auto& flooder : flooders) flooder.join();
  EXPECT_TRUE(daemon->running());
  // Growing without bound, the daemon took hundreds of MiB within the first second.
  EXPECT_LT(most - before, 100 * 1024) << "KiB, from " << before << " KiB";
}

}  // namespace
