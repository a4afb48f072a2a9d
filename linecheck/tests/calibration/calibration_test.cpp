// The sensor-hub calibrations against the fake sensors module and a hub peer on the two live
// nodes, and the fingerprint test against the fake factory library and its peer.
#include "calibration/calibration.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/families.h"
#include "core/registry.h"
#include "core/ui.h"
#include "fake_module.h"
#include "htest/socket_peer.h"
#include "page_test.h"
#include "platform/hw/sensors.h"
#include "sensor_hub.h"
#include "sensor_module.h"
#include "sensors/sensor_hal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linecheck_test::AtExit;
using namespace linecheck;
using Strings = std::vector<std::string>;

// Gives each test a sensors module with five sensors and a hub with no answers set; a test adds
// the hub answers it needs.
class Calibrations : public linecheck_test::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    std::strcpy(linecheck::sensor_names[linecheck::SENSOR_ACC], "qelv-acc");
    linecheck::pcba_phone = 0;  // the whole-phone set; spot checks also land in the board set
    module.install();
  }
  // Undoes the set-up in reverse: the sensor and calibration state goes first, the page and its
  // root last.
  void TearDown() override {
    sensor_hal_reset_for_tests();
    calibration_reset_for_tests();
    PageTest::TearDown();
  }

  // Each line is handle, type and name: "0 1 Accelerometer Sensor" is handle 0, type 1. Handle and
  // type differ only for the accelerometer.
  linecheck_test::SensorModule module{root,
                                      "0 1 Accelerometer Sensor\n4 4 Gyroscope Sensor\n"
                                      "2 2 Magnetic field Sensor\n8 8 Proximity Sensor\n"
                                      "5 5 Light Sensor\n"};
  linecheck_test::SensorHub hub{root};
};

struct HubCase {
  const char* name;
  int (*run)();
  int item;
  // The number the hub knows the sensor by, which is not always the module's handle: the
  // accelerometer is 1 to the hub and 0 to the module.
  int hub_sensor;
  int handle;
  int type;
  // Proximity is the exception: its event has x 0, and only that value is logged.
  const char* live_line;  // what the worker logs for the event (x 1, y 2, z 9.8)
  std::vector<std::string> live_rows;  // what it shows from row 6, green
};

class HubCalibrations : public Calibrations, public ::testing::WithParamInterface<HubCase> {};

// The hub's reply has to be 2 to command "1" and then 0 to command "3" for a pass. Command "0"
// goes out first and needs no configured answer.
TEST_P(HubCalibrations, AHubThatCalibratesAndFinishesPasses) {
  const HubCase& c = GetParam();
  const std::string s = std::to_string(c.hub_sensor);
  hub.answer("1 " + s + " 1", "2\n");
  hub.answer("3 " + s + " 1", "0\n");
  // The calibration blocks until it is finished, so it runs on its own thread while this one plays
  // the sensor.
  auto code = std::async(std::launch::async, c.run);
  // Declared after `code`, so it runs before the future's destructor, which waits for the
  // calibration. If an ASSERT leaves the test early, hanging up is what lets that wait end.
  AtExit end([&] { module.hang_up(); });
  // The event is sent only once the worker has switched the sensor on and is there to receive it.
  ASSERT_TRUE(module.wait_enabled(c.handle));
  // Proximity sends distance 0, which the page shows as near; the other sensors send x 1.
  module.send(c.handle, c.type, c.hub_sensor == 8 ? 0 : 1, 2, 9.8f);
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(hub.commands(), (Strings{"0 " + s + " 1", "1 " + s + " 1", "3 " + s + " 1"}));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", c.live_line));
  // The trailing newline of the hub's answer must not reach the log. The case's name doubles as
  // the prefix of the log line.
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", std::string(c.name) + ": calibrator_data = 2 ; 2"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", std::string(c.name) + ": calibrator_data = 0 ; 0"));
  EXPECT_EQ(result(c.item), 1);
  EXPECT_EQ(linecheck::pcba_results[c.item].result, 1);
  std::vector<linecheck_test::PageLine> rows;
  for (const std::string& text : c.live_rows) rows.push_back({CL_GREEN, text});
  if (c.hub_sensor == 8) {
    // The proximity line is drawn twice (far, then near) and its descenders reach the result's
    // row twice: that row is known by its colour.
    EXPECT_GT(in_row(linecheck_test::kPageGreen, 7), 0u);  // "校准成功!"
  } else {
    rows.push_back({CL_GREEN, "校准成功!"});  // below the live values
  }
  // With three live values the rows are 6 to 8 and the verdict is row 9. For proximity only row 6
  // is compared as text.
  EXPECT_TRUE(rows_show(6, rows));
  // Waited for rather than read once, since the calibration returning does not mean that the
  // module's peer has already seen the switch-off.
  EXPECT_TRUE(module.wait_message("activate " + std::to_string(c.handle) + " 0"));
}

// The magnetic sensor is left out here; its own test below covers the hub refusing it.
INSTANTIATE_TEST_SUITE_P(
    Sensors, HubCalibrations,
    ::testing::Values(HubCase{"cali_asensor_start", linecheck::cali_asensor_start,
                              ITEM_CALI_ASENSOR, 1, 0, SENSOR_TYPE_ACCELEROMETER,
                              "asensor_cali_thread: mmitest value=<  1.0,  2.0,  9.8>",
                              {"X轴:   1.0", "Y轴:   2.0", "Z轴:   9.8"}},
                      HubCase{"cali_gsensor_start", linecheck::cali_gsensor_start,
                              ITEM_CALI_GSENSOR, 4, 4, SENSOR_TYPE_GYROSCOPE,
                              "gsensor_cali_thread: mmitest value=<  1.0,  2.0,  9.8>",
                              {"X轴:   1.0", "Y轴:   2.0", "Z轴:   9.8"}},
                      HubCase{"cali_auto_prosensor_start", linecheck::cali_auto_prosensor_start,
                              ITEM_CALI_PROSENSOR, 8, 8, SENSOR_TYPE_PROXIMITY,
                              "prosensor_cali_thread: mmitest Proximity:  0.0",
                              {"Proximity Sensor Near"}}));

// The answer is 1 where a pass needs 2, so command "3" is never sent. No event is sent either, so
// only the two red rows from row 9 on are compared.
TEST_F(Calibrations, MagneticNotCalibratedByTheHubFails) {
  hub.answer("1 2 1", "1");
  auto code = std::async(std::launch::async, linecheck::cali_msensor_start);
  AtExit end([&] { module.hang_up(); });
  ASSERT_TRUE(module.wait_enabled(2));
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(hub.commands(), (Strings{"0 2 1", "1 2 1"}));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "cali_msensor_start: sensor cali cmd write:1 2 1, ret = 0......."));
  // With no event to wake it, the worker is ended by a signal, and it must still get as far as
  // logging its exit.
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "msensor_cali_thread: receive signal 10 , eng_receive_data_thread exit"));
  EXPECT_EQ(result(ITEM_CALI_MSENSOR), 2);
  EXPECT_TRUE(rows_show(9, {{CL_RED, "请导入校准数据或尝试重新校准!"},
                            {CL_RED, "校准失败,请尝试重新校准!"}}));
}

TEST_F(Calibrations, WithoutAHubTheCalibrationFails) {
  // The configured answer would be a good one, so the failure comes from the missing node alone.
  // Error 2 is ENOENT.
  fs::remove(root.path(linecheck::kCaliDataPath));
  hub.answer("1 4 1", "2");
  auto code = std::async(std::launch::async, linecheck::cali_gsensor_start);
  AtExit end([&] { module.hang_up(); });
  EXPECT_EQ(code.get(), 2);
  EXPECT_TRUE(log.has_containing("FACTORY", "cali_gsensor_start: open sensor cali data: " +
                                                root.path(linecheck::kCaliDataPath) +
                                                " faild[2][No such file or directory]"));
  EXPECT_EQ(result(ITEM_CALI_GSENSOR), 2);
}

TEST_F(Calibrations, WithoutTheSensorNothingIsCalibratedOrRecorded) {
  // Overwrites the list installed by SetUp, leaving only the accelerometer, so the gyroscope is
  // not found.
  root.write_file("/.platform/hal/sensors.list", "0 1 Accelerometer Sensor\n");
  auto code = std::async(std::launch::async, linecheck::cali_gsensor_start);
  AtExit end([&] { module.hang_up(); });
  // A missing sensor is "not complete" rather than a failure: the code is 0, the hub gets no
  // command and the item stays unrecorded.
  EXPECT_EQ(code.get(), 0);
  EXPECT_TRUE(hub.commands().empty());
  EXPECT_EQ(result(ITEM_CALI_GSENSOR), 0);
  // The loading line's row is cleared after the device line was drawn, descenders and all: it is
  // checked before the device line is drawn again.
  EXPECT_TRUE(rows_show(
      4, {{CL_WHITE, ""}, {CL_RED, "打开传感器失败!!!"}, {CL_WHITE, "校准未完成!"}}));
  EXPECT_TRUE(rows_show(2, {{CL_WHITE, "传感器设备信息:"}, {CL_WHITE, "Gyroscope Sensor"}}));
}

// The manual commands differ from the automatic ones: "0 8 5" and then "1 8" with no third number.
// The answer 1 fails stage one, so no further command may follow.
TEST_F(Calibrations, ManualProximityFirstStageFailingSkipsTheSecond) {
  hub.answer("1 8", "1");
  auto code = std::async(std::launch::async, linecheck::cali_prosensor_start);
  // This page waits for keys, so the power key, not a hang-up, is what frees it if the test ends
  // early.
  AtExit end([&] { keys.key(KEY_POWER, 1); });
  // The log line shows that the page has begun to wait, so the key cannot come too early.
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  keys.key(linecheck::KEY_VIR_NEXT_PAGE, 1);
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(hub.commands(), (Strings{"0 8 5", "1 8"}));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "prosensorcali_thread: mmitest prosensor cali 1 of 2 start !"));
  EXPECT_EQ(result(ITEM_CALI_PROSENSOR), 2);
  EXPECT_TRUE(rows_show({{8, CL_RED, "校准失败,请尝试重新校准!"}}));
}

TEST_F(Calibrations, ManualProximityEndedWithVolumeUpIsNotComplete) {
  auto code = std::async(std::launch::async, linecheck::cali_prosensor_start);
  AtExit end([&] { keys.key(KEY_POWER, 1); });
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  keys.key(KEY_VOLUMEDOWN, 1);  // does nothing here
  // A second "waite key" line shows that the page took the volume-down key and went back to
  // waiting, so it was ignored rather than still queued.
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key", 2));
  keys.key(KEY_VOLUMEUP, 1);
  // The key's own code comes back instead of 0, 1 or 2, and the item stays at 0 because the hub
  // was never asked.
  EXPECT_EQ(code.get(), linecheck::RL_VOLUMEUP);
  EXPECT_TRUE(hub.commands().empty());
  EXPECT_EQ(result(ITEM_CALI_PROSENSOR), 0);
  EXPECT_TRUE(rows_show({{7, CL_WHITE, "校准未完成!"}}));  // below the prompt (two rows)
}

// The fingerprint library's peer: answers each call with its configured value (0 when none).
class FingerprintPeer {
 public:
  // As in any class that starts its thread here, `thread_` must stay the last member, so that the
  // replies and the list exist before serve() runs.
  FingerprintPeer(const htest::HandsetRoot& root, std::map<std::string, int> replies)
      : peer_(root.path("/dev/socket/hal-fingerprint"), SOCK_SEQPACKET),
        replies_(std::move(replies)),
        thread_([this] { serve(); }) {}
  // serve() has no closing call to end on; only `stop_` ends it, within one 50 ms wait when idle.
  ~FingerprintPeer() {
    stop_ = true;
    thread_.join();
  }
  Strings calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void serve() {
    while (!stop_ && !peer_.accept(50ms)) {
    }
    while (!stop_) {
      const auto call = peer_.read_message(50ms);
      if (!call) continue;
      {
        std::lock_guard lock(mutex_);
        // Stored before the reply goes out, so a call the library has had answered is already in
        // calls().
        calls_.push_back(*call);
      }
      // Looks up the name without its arguments: "deadpixel_test 0" is found as "deadpixel_test".
      // A call without a space gives npos, and substr then takes it whole.
      const auto found = replies_.find(call->substr(0, call->find(' ')));
      peer_.send(std::to_string(found != replies_.end() ? found->second : 0));
    }
  }

  htest::SocketPeer peer_;
  std::map<std::string, int> replies_;
  std::mutex mutex_;
  Strings calls_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One way to fail: which library is installed, what its peer answers, and how far the calls get
// before the test gives up.
struct FingerprintCase {
  const char* library;
  std::map<std::string, int> replies;
  Strings calls;
  const char* line;   // a line the failure logs
  const char* shown;  // row 2, red
};

class Fingerprint : public linecheck_test::PageTest,
                    public ::testing::WithParamInterface<FingerprintCase> {
 protected:
  void TearDown() override {
    fingerprint_reset_for_tests();
    PageTest::TearDown();
  }
  // Every variant is installed under the same path, so the code under test loads one name and the
  // case decides what is behind it. It also makes the directory for the peer's socket, so it has
  // to run before the peer is created.
  void install(const char* library) {
    root.make_dir("/dev/socket");
    linecheck_test::install_fake(root, library, "/system/lib/libfactorylib.so");
  }
  // `wait` is the number of prompts that must have been logged by now: 1 for the start of the
  // test, 2 for the finger. Counting keeps the second press from being triggered by the first
  // prompt.
  void press_start(size_t wait) {
    ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key", wait));
    keys.key(linecheck::KEY_VIR_NEXT_PAGE, 1);
  }
};

// The order is part of the test. The first key leads to the calls up to bubble_test, the second to
// finger_detect, and factory_deinit closes both ways.
const Strings kAllCalls = {"factory_init",   "spi_test",    "interrupt_test",
                           "reset_test",     "deadpixel_test 0", "bubble_test",
                           "finger_detect",  "factory_deinit"};

TEST_F(Fingerprint, AModuleWithoutDefectsAndAFingerPasses) {
  install("libfactorylib.so");
  // No configured replies, so every call returns 0, which means no defect and, for finger_detect,
  // a finger.
  FingerprintPeer peer(root, {});
  auto code = std::async(std::launch::async, linecheck::test_fingersor_start);
  AtExit end([&] { keys.key(KEY_POWER, 1); });
  press_start(1);
  press_start(2);
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(peer.calls(), kAllCalls);
  EXPECT_EQ(result(ITEM_FINGERPRINT), 1);
  EXPECT_TRUE(rows_show(2, {{CL_GREEN, "测试成功!"}}));
}

TEST_P(Fingerprint, FailsWithRedRowTwo) {
  const FingerprintCase& c = GetParam();
  install(c.library);
  FingerprintPeer peer(root, c.replies);
  auto code = std::async(std::launch::async, linecheck::test_fingersor_start);
  AtExit end([&] { keys.key(KEY_POWER, 1); });
  press_start(1);
  // Only a run that reaches finger_detect shows the second prompt; for the others, waiting for it
  // would fail the test.
  if (c.calls == kAllCalls) press_start(2);
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(peer.calls(), c.calls);
  EXPECT_TRUE(log.has_containing("FACTORY", c.line)) << c.line;
  EXPECT_EQ(result(ITEM_FINGERPRINT), 2);
  EXPECT_TRUE(rows_show(2, {{CL_RED, c.shown}}));
}

// The library without the bubble symbol is refused before even factory_init is called. A defect in
// spi_test does not stop the other module checks, but finger_detect is skipped and factory_deinit
// still runs. A finger value of 3 fails after the full sequence.
INSTANTIATE_TEST_SUITE_P(
    Failures, Fingerprint,
    ::testing::Values(FingerprintCase{"libfactorylib-nobubble.so",
                                      {},
                                      {},
                                      "test_fingersor_start: could not find symbol",
                                      "指纹库加载失败!"},
                      FingerprintCase{"libfactorylib.so",
                                      {{"spi_test", 1}},
                                      {"factory_init", "spi_test", "interrupt_test", "reset_test",
                                       "deadpixel_test 0", "bubble_test", "factory_deinit"},
                                      "test_fingersor_start: sensor has defect!",
                                      "传感器模组初始化失败!"},
                      FingerprintCase{"libfactorylib.so",
                                      {{"finger_detect", 3}},
                                      kAllCalls,
                                      "test_fingersor_start: finger detect value : 3 ,",
                                      "测试失败!"}));

// The power key at the first prompt ends the page before the library is touched. The page shows
// the failure text, yet the code is 0 and the item keeps no result.
TEST_F(Fingerprint, WithoutTheStartKeyNothingIsLoadedOrRecorded) {
  install("libfactorylib.so");
  FingerprintPeer peer(root, {});
  auto code = std::async(std::launch::async, linecheck::test_fingersor_start);
  AtExit end([&] { keys.key(KEY_POWER, 1); });
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  keys.key(KEY_POWER, 1);
  EXPECT_EQ(code.get(), 0);
  EXPECT_TRUE(peer.calls().empty());
  EXPECT_EQ(result(ITEM_FINGERPRINT), 0);
  EXPECT_TRUE(rows_show(2, {{CL_RED, "测试失败!"}}));
}

}  // namespace
