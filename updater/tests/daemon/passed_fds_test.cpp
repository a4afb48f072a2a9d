// Descriptors that clients pass beside their calls (SCM_RIGHTS) in the running daemon. The
// protocol carries none: the daemon lets them go where no worker waits for their close, so more
// such clients than workers hold up nobody. Each kind of bytes beside a passed socket is checked
// with the listener in the test's own process (listener_test.cpp).
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "htest/lingering_socket.h"

namespace {

using daemon_test::FrameClient;
using namespace std::chrono_literals;

class PassedDescriptors : public daemon_test::DaemonTest {
 protected:
  void SetUp() override { start(); }
};

TEST_F(PassedDescriptors, MoreClientsThanWorkersPassingLingeringSocketsHoldUpNobody) {
  const std::string ping = R"({"name":"ping_pong","id":7,"data":{"what":42}})";
  // The daemon runs one worker for each processor.
  const long workers = sysconf(_SC_NPROCESSORS_ONLN);
  std::vector<std::unique_ptr<FrameClient>> clients;
  std::vector<htest::LingeringSocket> lingering;
  for (long i = 0; i < workers + 2; ++i) {
    clients.push_back(std::make_unique<FrameClient>(socket_path()));
    lingering.push_back(htest::make_lingering_socket(60s));
    ASSERT_TRUE(
        clients.back()->send_passing(daemon_test::framed(ping), lingering.back().socket.get()));
    lingering.back().socket.reset();
  }
  FrameClient other(socket_path());
  other.send(R"(["package_list",1,[]])");
  EXPECT_EQ(other.read_frame(5s), R"({"name":"package_list","id":1,"data":{"packages":[]}})");
  for (const auto& client : clients) EXPECT_EQ(client->read_frame(5s), ping);
  for (const auto& passed : lingering) EXPECT_TRUE(htest::peer_closed(passed, 5s));
}

}  // namespace
