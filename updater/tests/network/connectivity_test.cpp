/*
 * Checks how the network kind is derived from the text of a route listing, and how that text is
 * obtained from the ip program. The first part feeds listings straight to classify_routes(). The
 * second puts fake ip programs on the search path and calls route_connectivity(), which runs the
 * program and classifies its output, or gives nothing when the program fails. The log is captured
 * beside it, because some failures must stay silent and one must write a line.
 */
#include <gtest/gtest.h>
#include <platform/log.h>

#include "htest/emulation.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "log.h"
#include "network_utils.h"
#include "support/fake_programs.h"

namespace {

using updater::Connectivity;
using updater_test::FakePrograms;
using updater_test::ScopedPath;

struct ListingCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  const char* listing;
  Connectivity expected;
};

class ClassifyRoutes : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ClassifyRoutes, GivesTheNetworkOfTheSubnetRoutes) {
  EXPECT_EQ(updater::classify_routes(GetParam().listing), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, ClassifyRoutes,
    ::testing::Values(
        ListingCase{"DefaultThenSubnetOnWlan",
                    "default via 192.168.1.1 dev wlan0 proto dhcp\n192.168.1.0/24 dev wlan0 proto "
                    "kernel scope link\n",
                    Connectivity::Wifi},
        ListingCase{"OnlyDefaultRoute", "default via 192.168.1.1 dev wlan0\n", Connectivity::Other},
        ListingCase{"CellThenWifi",
                    "10.0.0.0/8 dev rmnet_data0 scope link\n192.168.2.0/24 dev wlp2s0 scope link\n",
                    Connectivity::Wifi},
        ListingCase{"WifiThenCell",
                    "192.168.2.0/24 dev wlp2s0 scope link\n10.0.0.0/8 dev rmnet_data0 scope link\n",
                    Connectivity::Wifi},
        ListingCase{"OnlyCell", "10.0.0.0/8 dev rmnet0 scope link", Connectivity::Cell},
        ListingCase{"OnlyEthernet", "10.1.0.0/16 dev eth0\n10.2.0.0/16 dev eth0\n",
                    Connectivity::Other},
        ListingCase{"Empty", "", Connectivity::Other},
        ListingCase{"TwoSpacesMakeDevTheThirdWord", "192.168.1.0/24  dev wlan0 scope link\n",
                    Connectivity::Other},
        ListingCase{"TwoWordLineIsSkipped", "unreachable 10.9.0.0/16\n10.0.0.0/8 dev rmnet1\n",
                    Connectivity::Cell},
        ListingCase{"CarriageReturnsAreDropped", "10.0.0.0/8 dev wlan0\r\n", Connectivity::Wifi},
        ListingCase{"InvalidUtf8LineIsSkipped", "10.0.0.0/8 dev wlan0 \xff\n10.0.0.0/8 dev eth0\n",
                    Connectivity::Other},
        ListingCase{"TabsDoNotSeparateWords", "10.0.0.0/8\tdev wlan0\n", Connectivity::Other}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectivityText, DebugTexts) {
  EXPECT_EQ(updater::connectivity_debug_text(std::nullopt), "None");
  EXPECT_EQ(updater::connectivity_debug_text(Connectivity::Wifi), "Some(Wifi)");
  EXPECT_EQ(updater::connectivity_debug_text(Connectivity::Cell), "Some(Cell)");
  EXPECT_EQ(updater::connectivity_debug_text(Connectivity::Other), "Some(Other)");
}

class RouteConnectivity : public htest::HandsetTest {
 protected:
  // Logging is set up before each test, so that a line written by the code under test can reach
  // the capture.
  void SetUp() override { updater::init_logging(true); }
  FakePrograms programs;
  htest::LogCapture capture;
};

TEST_F(RouteConnectivity, RunsIpRouteListFromTheSearchPath) {
  programs.add("ip", "default via 10.0.0.1 dev rmnet0\n10.0.0.0/8 dev rmnet0\n", 0,
               "some warning\n");
  // Kept in a named variable so that the changed search path lasts until the test ends. Prepending
  // leaves the system's folders in reach, which the fake scripts may need.
  const auto path = ScopedPath::prepend(programs.dir());
  EXPECT_EQ(updater::route_connectivity(), Connectivity::Cell);
  EXPECT_EQ(programs.calls("ip"), std::vector<std::string>{"route list"});
  // The program's warning on its error stream neither spoils the result nor reaches the log.
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(RouteConnectivity, FailingProgramGivesNothingAndNoLogLine) {
  // The output alone would mean Wifi; the exit status 1 must make it count for nothing.
  programs.add("ip", "10.0.0.0/8 dev wlan0\n", 1);
  const auto path = ScopedPath::prepend(programs.dir());
  EXPECT_EQ(updater::route_connectivity(), std::nullopt);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(RouteConnectivity, KilledProgramGivesNothing) {
  // In the shell $$ is its own process id, so the program dies by a signal and has no exit status
  // to look at.
  programs.add_script("ip", "kill -9 $$\n");
  const auto path = ScopedPath::prepend(programs.dir());
  EXPECT_EQ(updater::route_connectivity(), std::nullopt);
}

TEST_F(RouteConnectivity, MissingProgramGivesNothingAndOneErrorLine) {
  const std::string why = htest::emulator_lacks("the failed start of a missing program");
  if (!why.empty()) GTEST_SKIP() << why;
  // Replaces the search path instead of extending it; otherwise the system's own ip could be
  // found.
  const ScopedPath path(programs.dir().string());  // holds no "ip"
  EXPECT_EQ(updater::route_connectivity(), std::nullopt);
  EXPECT_EQ(capture.records(), (std::vector<htest::LogRecord>{
                                   {ANDROID_LOG_ERROR, "updater::network_utils",
                                    "Failed to run `ip route list` : No such file or directory"}}));
}

TEST_F(RouteConnectivity, LargeOutputOnBothStreamsIsCollected) {
  // More than a pipe holds on each stream: both must be drained while the program runs.
  programs.add_script(
      "ip",
      "i=0; while [ $i -lt 3000 ]; do echo \"10.0.$i.0/24 dev eth0 proto kernel scope link\"; "
      "echo \"warning $i of many on the error stream\" >&2; i=$((i+1)); done\n"
      "echo '10.9.0.0/16 dev wlan0'\n");
  // The 3000 lines come to more than 130000 bytes of output and 110000 of warnings, while a Linux
  // pipe holds 65536 by default. The one wlan0 line stands at the very end, so the result is Wifi
  // only if the output was read to its end.
  const auto path = ScopedPath::prepend(programs.dir());
  EXPECT_EQ(updater::route_connectivity(), Connectivity::Wifi);
}

}  // namespace
