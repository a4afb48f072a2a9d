// The GPS test against the fake GPS module, its socket peer playing the receiver.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/families.h"
#include "core/registry.h"
#include "core/ui.h"
#include "fake_module.h"
#include "gps/gps.h"
#include "gps_fm_nfc_support.h"
#include "page_test.h"
#include "thread_starts.h"

namespace {

namespace fs = std::filesystem;
using linecheck_test::HalCallPeer;

// The peer answers "0" to init, start and stop unless a test changes a reply, and records the
// calls in the order they arrive. The GPS code keeps its state between calls, so each test resets
// it on the way out.
class GpsTest : public linecheck_test::RadioPageTest {
 protected:
  void SetUp() override {
    RadioPageTest::SetUp();
    // The fake module goes into the root that the base class has prepared, before a test opens the
    // GPS.
    linecheck_test::install_fake(root, "gps.default.so");
  }
  void TearDown() override {
    // Resets the GPS while the root and the page set up by the base class are still there.
    linecheck::gps_reset_for_tests();
    RadioPageTest::TearDown();
  }
  // Reports satellites once this test's worker has started searching (an earlier test may
  // have logged any number of searching rounds).
  int run_test(const std::string& report) {
    // Must match the worker's log text exactly, or the wait below runs out.
    constexpr const char* kSearching = "processThread_show: mmitest GPS Testing ......";
    const size_t rounds_before = htest::count_text(log.records(), "FACTORY", kSearching);
    auto code = std::async(std::launch::async, linecheck::test_gps_start);
    // A non-fatal check, since the fatal kind cannot be used in a function that returns a value.
    // The count taken before the start makes the wait end only on a new line.
    EXPECT_TRUE(wait_for(kSearching, rounds_before + 1));
    peer.send(report);
    return code.get();
  }
  HalCallPeer peer{root, "gps", {{"init", "0"}, {"start", "0"}, {"stop", "0"}}};
};

TEST_F(GpsTest, FourSatellitesOneStrongPassAndTheReceiverStops) {
  // Four satellites with one at 35.9 are enough to pass. The strengths are shown as whole numbers
  // with the fraction cut off, so 35.9 appears as 35 and not 36.
  EXPECT_EQ(run_test("cb sv_status 4 10 20 30 35.9"), 1);
  EXPECT_EQ(result(linecheck::ITEM_GPS), 1);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "processThread_show: mmitest GPS Test PASS Catch the Star"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "sv_status_callback: gps callback: sPreTest = 4"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "create_thread_callback: fake-gps called"));
  // The receiver gets one init, one start and one stop: a pass also stops it.
  EXPECT_EQ(peer.messages(), (std::vector<std::string>{"init 40", "start", "stop"}));
  const int white = linecheck::CL_WHITE;
  EXPECT_TRUE(rows_show(4, {{white, "测试成功!"},
                            {white, "GPS NUM: 4"},
                            {white, "GPS SNR: 10"},
                            {white, "GPS SNR: 20"},
                            {white, "GPS SNR: 30"},
                            {white, "GPS SNR: 35"}}));
}

TEST_F(GpsTest, ThreeStrongSatellitesNeverPassAndTheWindowFails) {
  // Each of the three is stronger than the 35.9 that passes with four satellites, so it is the
  // count that fails here. The failure comes only when the search window ends.
  EXPECT_EQ(run_test("cb sv_status 3 40 45 50"), 2);
  EXPECT_EQ(result(linecheck::ITEM_GPS), 2);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "processThread_show: mmitest GPS Test FAILED"));
  // The same report was drawn every second of the window: its lines show once, not drawn over
  // themselves.
  const int white = linecheck::CL_WHITE;
  EXPECT_TRUE(rows_show(4, {{white, "测试失败!"},
                            {white, "GPS NUM: 3"},
                            {white, "GPS SNR: 40"},
                            {white, "GPS SNR: 45"},
                            {white, "GPS SNR: 50"}}));
}

// The 32nd satellite is the strong one: 32 are kept, and nothing past them is read.
TEST_F(GpsTest, FortySatellitesAreCountedAndThirtyTwoKept) {
  std::string report = "cb sv_status 40";
  // Index 31 is the last satellite kept. If one fewer were stored, the 36 would be lost and only
  // the 12s would be judged.
  for (int i = 0; i < 40; ++i) report += i == 31 ? " 36" : " 12";
  EXPECT_EQ(run_test(report), 1);
  // The count shown is the 40 reported, not the 32 stored.
  EXPECT_TRUE(rows_show(4, {{linecheck::CL_WHITE, "测试成功!"},
                            {linecheck::CL_WHITE, "GPS NUM: 40"},
                            {linecheck::CL_WHITE, "GPS SNR: 12"}}));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "sv_status_callback: gps callback: sPreTest = 40"));
}

TEST_F(GpsTest, ASecondTestStartsTheReceiverAgainWithoutAnotherInit) {
  EXPECT_EQ(run_test("cb sv_status 4 35 35 35 35"), 1);
  EXPECT_EQ(run_test("cb sv_status 5 35 35 35 35 35"), 1);
  // Stopping leaves the module initialised: the second run adds only a start and a stop.
  EXPECT_EQ(peer.messages(),
            (std::vector<std::string>{"init 40", "start", "stop", "start", "stop"}));
}

// The module runs (opened before), but the page's worker cannot be started: the test fails at
// once and the receiver is stopped.
TEST_F(GpsTest, AWorkerThatCannotStartFailsTheTest) {
  // Opening first, while threads can still be created, makes the page's own worker the one that
  // fails.
  ASSERT_EQ(linecheck::gpsOpen(), 0);
  EXPECT_EQ(linecheck_test::run_page_without_threads(linecheck::test_gps_start), 2);
  EXPECT_EQ(result(linecheck::ITEM_GPS), 2);
  // 11 is EAGAIN on Linux, the error for a thread that cannot be created for lack of resources.
  EXPECT_TRUE(log.has_containing(
      "FACTORY", "test_gps_start: mmitest create processThread_show thread failed.[11]["));
  EXPECT_EQ(peer.messages(), (std::vector<std::string>{"init 40", "start", "stop"}));
}

TEST_F(GpsTest, ThePretestJudgesTheLastReportOfTheBackgroundOpen) {
  // Output left by an earlier run, which the open has to clear: the single file directly and the
  // contents of the log folder by a shell command.
  root.write_file("/data/gps_outdirfile.txt", "old");
  root.write_file("/data/gps/log/a.log", "old");
  ASSERT_EQ(linecheck::gpsOpen(), 0);
  EXPECT_FALSE(root.exists("/data/gps_outdirfile.txt"));
  EXPECT_FALSE(root.exists("/data/gps/log/a.log"));
  EXPECT_EQ(root.records("shell"),
            (std::vector<std::string>{"rm " + root.path("/data/gps/log") + "/*"}));
  // A second open succeeds without doing the work again and only logs that the GPS is enabled.
  EXPECT_EQ(linecheck::gpsOpen(), 0);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "gpsOpen: Gps is already enabled"));

  peer.send("cb acquire_wakelock");
  peer.send("cb sv_status 1 3.5");
  peer.send("cb release_wakelock");
  // Reports arrive on their own time, so the test waits until this one is stored before it is
  // judged.
  ASSERT_TRUE(wait_for("sv_status_callback: gps callback: sPreTest = 1"));
  // The pretest is milder than the page: one satellite at 3.5 passes.
  EXPECT_EQ(linecheck::test_gps_pretest(), 1);
  EXPECT_EQ(result(linecheck::ITEM_GPS), 1);
  // A negative count is stored as 0, which replaces the earlier 1 and makes the pretest fail.
  peer.send("cb sv_status -3");
  ASSERT_TRUE(wait_for("sv_status_callback: gps callback: sPreTest = 0"));
  EXPECT_EQ(linecheck::test_gps_pretest(), 2);
  EXPECT_EQ(result(linecheck::ITEM_GPS), 2);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_gps_pretest: pretest:sPreTest = 0"));
  EXPECT_EQ(linecheck::gpsClose(), 0);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "gpsClose: sGpsIntrfc->stop() ret=0"));
  // The two wake lock callbacks sent above end up as one acquire and one release of the same lock
  // name.
  EXPECT_EQ(root.records("wake_lock"),
            (std::vector<std::string>{"acquire 1 gps_native_test", "release gps_native_test"}));
}

TEST_F(GpsTest, WithoutAReceiverTheOpenFailsAndNothingIsSaved) {
  // Without its socket the module cannot reach a receiver, so no GPS interface is obtained. The
  // test returns -1 and the item keeps its 0, unlike a failed search, which saves 2.
  fs::remove(root.path("/dev/socket/hal-gps"));
  EXPECT_EQ(linecheck::test_gps_start(), -1);
  EXPECT_EQ(result(linecheck::ITEM_GPS), 0);
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "gpsOpen: mmitest call get_gps_interface() failed"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_gps_start: gps open failed ret = -1"));
}

TEST_F(GpsTest, AFailedInitFailsTheOpen) {
  // Any other call still gets "0", so init alone fails. The open stops there, and no start is
  // sent.
  peer.set_reply("init", "1");
  EXPECT_EQ(linecheck::test_gps_start(), -1);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "gpsOpen: mmitest sGpsIntrfc->init(&sGpsCallbacks) failed"));
  EXPECT_EQ(peer.messages(), std::vector<std::string>{"init 40"});
}

}  // namespace
