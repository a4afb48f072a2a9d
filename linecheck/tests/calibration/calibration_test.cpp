// The sensor-hub calibrations against the fake sensors module and a hub peer on the two live
// nodes, and the fingerprint test against the fake factory library and its peer.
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

#include "calibration/calibration.h"
#include "core/config.h"
#include "core/families.h"
#include "core/registry.h"
#include "htest/socket_peer.h"
#include "page_test.h"
#include "platform/hw/sensors.h"
#include "sensor_hub.h"
#include "sensor_module.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linecheck_test::AtExit;
using linecheck_test::kPageGreen;
using linecheck_test::kPageRed;
using Strings = std::vector<std::string>;

constexpr htest::Rgb kPageWhite{255, 255, 255};

class Calibrations : public linecheck_test::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    std::strcpy(linecheck::sensor_names[linecheck::SENSOR_ACC], "qelv-acc");
    linecheck::pcba_phone = 0;  // the whole-phone set; spot checks also land in the board set
    module.install();
  }
  int result(int item) { return linecheck::phone_results[item].result; }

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
  int hub_sensor;
  int handle;
  int type;
  const char* live_line;  // what the worker logs for the event (x 1, y 2, z 9.8)
};

class HubCalibrations : public Calibrations, public ::testing::WithParamInterface<HubCase> {};

TEST_P(HubCalibrations, AHubThatCalibratesAndFinishesPasses) {
  const HubCase& c = GetParam();
  const std::string s = std::to_string(c.hub_sensor);
  hub.answer("1 " + s + " 1", "2\n");
  hub.answer("3 " + s + " 1", "0\n");
  auto code = std::async(std::launch::async, c.run);
  AtExit end([&] { module.hang_up(); });
  ASSERT_TRUE(module.wait_enabled(c.handle));
  module.send(c.handle, c.type, c.hub_sensor == 8 ? 0 : 1, 2, 9.8f);
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(hub.commands(), (Strings{"0 " + s + " 1", "1 " + s + " 1", "3 " + s + " 1"}));
  EXPECT_TRUE(log.has(3, "FACTORY", c.live_line));
  EXPECT_TRUE(log.has(3, "FACTORY", std::string(c.name) + ": calibrator_data = 2 ; 2"));
  EXPECT_TRUE(log.has(3, "FACTORY", std::string(c.name) + ": calibrator_data = 0 ; 0"));
  EXPECT_EQ(result(c.item), 1);
  EXPECT_EQ(linecheck::pcba_results[c.item].result, 1);
  const int result_row = c.hub_sensor == 8 ? 7 : 9;  // below the live values
  EXPECT_GT(in_row(kPageGreen, result_row), 0u);      // "校准成功!"
  EXPECT_TRUE(module.wait_message("activate " + std::to_string(c.handle) + " 0"));
}

INSTANTIATE_TEST_SUITE_P(
    Sensors, HubCalibrations,
    ::testing::Values(HubCase{"cali_asensor_start", linecheck::cali_asensor_start, 51, 1, 0,
                              SENSOR_TYPE_ACCELEROMETER,
                              "asensor_cali_thread: mmitest value=<  1.0,  2.0,  9.8>"},
                      HubCase{"cali_gsensor_start", linecheck::cali_gsensor_start, 52, 4, 4,
                              SENSOR_TYPE_GYROSCOPE,
                              "gsensor_cali_thread: mmitest value=<  1.0,  2.0,  9.8>"},
                      HubCase{"cali_auto_prosensor_start", linecheck::cali_auto_prosensor_start, 54,
                              8, 8, SENSOR_TYPE_PROXIMITY,
                              "prosensor_cali_thread: mmitest Proximity:  0.0"}));

TEST_F(Calibrations, MagneticNotCalibratedByTheHubFails) {
  hub.answer("1 2 1", "1");
  auto code = std::async(std::launch::async, linecheck::cali_msensor_start);
  AtExit end([&] { module.hang_up(); });
  ASSERT_TRUE(module.wait_enabled(2));
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(hub.commands(), (Strings{"0 2 1", "1 2 1"}));
  EXPECT_TRUE(
      log.has(3, "FACTORY", "cali_msensor_start: sensor cali cmd write:1 2 1, ret = 0......."));
  EXPECT_TRUE(log.has(3, "FACTORY",
                      "msensor_cali_thread: receive signal 10 , eng_receive_data_thread exit"));
  EXPECT_EQ(result(53), 2);
  EXPECT_GT(in_row(kPageRed, 9), 0u);   // "请导入校准数据或尝试重新校准!"
  EXPECT_GT(in_row(kPageRed, 10), 0u);  // "校准失败,请尝试重新校准!"
}

TEST_F(Calibrations, WithoutAHubTheCalibrationFails) {
  fs::remove(root.path(linecheck::kCaliDataPath));
  hub.answer("1 4 1", "2");
  auto code = std::async(std::launch::async, linecheck::cali_gsensor_start);
  AtExit end([&] { module.hang_up(); });
  EXPECT_EQ(code.get(), 2);
  EXPECT_TRUE(log.has_containing("FACTORY", "cali_gsensor_start: open sensor cali data: " +
                                                root.path(linecheck::kCaliDataPath) +
                                                " faild[2][No such file or directory]"));
  EXPECT_EQ(result(52), 2);
}

TEST_F(Calibrations, WithoutTheSensorNothingIsCalibratedOrRecorded) {
  root.write_file("/.platform/hal/sensors.list", "0 1 Accelerometer Sensor\n");
  auto code = std::async(std::launch::async, linecheck::cali_gsensor_start);
  AtExit end([&] { module.hang_up(); });
  EXPECT_EQ(code.get(), 0);
  EXPECT_TRUE(hub.commands().empty());
  EXPECT_EQ(result(52), 0);
  EXPECT_GT(in_row(kPageRed, 5), 0u);    // "打开传感器失败!!!"
  EXPECT_GT(in_row(kPageWhite, 6), 0u);  // "校准未完成!"
}

TEST_F(Calibrations, ManualProximityFirstStageFailingSkipsTheSecond) {
  hub.answer("1 8", "1");
  auto code = std::async(std::launch::async, linecheck::cali_prosensor_start);
  AtExit end([&] { keys.key(KEY_POWER, 1); });
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  keys.key(linecheck::KEY_VIR_NEXT_PAGE, 1);
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(hub.commands(), (Strings{"0 8 5", "1 8"}));
  EXPECT_TRUE(log.has(3, "FACTORY", "prosensorcali_thread: mmitest prosensor cali 1 of 2 start !"));
  EXPECT_EQ(result(54), 2);
  EXPECT_GT(in_row(kPageRed, 8), 0u);  // "校准失败,请尝试重新校准!"
}

TEST_F(Calibrations, ManualProximityEndedWithVolumeUpIsNotComplete) {
  auto code = std::async(std::launch::async, linecheck::cali_prosensor_start);
  AtExit end([&] { keys.key(KEY_POWER, 1); });
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  keys.key(KEY_VOLUMEDOWN, 1);  // does nothing here
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key", 2));
  keys.key(KEY_VOLUMEUP, 1);
  EXPECT_EQ(code.get(), linecheck::RL_VOLUMEUP);
  EXPECT_TRUE(hub.commands().empty());
  EXPECT_EQ(result(54), 0);
  EXPECT_GT(in_row(kPageWhite, 7), 0u);  // "校准未完成!" below the prompt (two rows)
}

// The fingerprint library's peer: answers each call with its configured value (0 when none).
class FingerprintPeer {
 public:
  FingerprintPeer(const htest::HandsetRoot& root, std::map<std::string, int> replies)
      : peer_(root.path("/dev/socket/hal-fingerprint"), SOCK_SEQPACKET),
        replies_(std::move(replies)),
        thread_([this] { serve(); }) {}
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
        calls_.push_back(*call);
      }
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

struct FingerprintCase {
  const char* library;
  std::map<std::string, int> replies;
  Strings calls;
  const char* line;  // a line the failure logs
};

class Fingerprint : public linecheck_test::PageTest,
                    public ::testing::WithParamInterface<FingerprintCase> {
 protected:
  void install(const char* library) {
    root.make_dir("/dev/socket");
    fs::create_directories(root.path("/system/lib"));
    fs::copy_file(fs::path(FAKES_DIR) / library, root.path("/system/lib/libfactorylib.so"));
  }
  void press_start(size_t wait) {
    ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key", wait));
    keys.key(linecheck::KEY_VIR_NEXT_PAGE, 1);
  }
};

const Strings kAllCalls = {"factory_init",   "spi_test",    "interrupt_test",
                           "reset_test",     "deadpixel_test 0", "bubble_test",
                           "finger_detect",  "factory_deinit"};

TEST_F(Fingerprint, AModuleWithoutDefectsAndAFingerPasses) {
  install("libfactorylib.so");
  FingerprintPeer peer(root, {});
  auto code = std::async(std::launch::async, linecheck::test_fingersor_start);
  AtExit end([&] { keys.key(KEY_POWER, 1); });
  press_start(1);
  press_start(2);
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(peer.calls(), kAllCalls);
  EXPECT_EQ(linecheck::get_result_item(41)->result, 1);
  EXPECT_GT(in_row(kPageGreen, 2), 0u);  // "测试成功!"
}

TEST_P(Fingerprint, FailsWithRedRowTwo) {
  const FingerprintCase& c = GetParam();
  install(c.library);
  FingerprintPeer peer(root, c.replies);
  auto code = std::async(std::launch::async, linecheck::test_fingersor_start);
  AtExit end([&] { keys.key(KEY_POWER, 1); });
  press_start(1);
  if (c.calls == kAllCalls) press_start(2);
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(peer.calls(), c.calls);
  EXPECT_TRUE(log.has_containing("FACTORY", c.line)) << c.line;
  EXPECT_EQ(linecheck::get_result_item(41)->result, 2);
  EXPECT_GT(in_row(kPageRed, 2), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Fingerprint,
    ::testing::Values(FingerprintCase{"libfactorylib-nobubble.so",
                                      {},
                                      {},
                                      "test_fingersor_start: could not find symbol"},
                      FingerprintCase{"libfactorylib.so",
                                      {{"spi_test", 1}},
                                      {"factory_init", "spi_test", "interrupt_test", "reset_test",
                                       "deadpixel_test 0", "bubble_test", "factory_deinit"},
                                      "test_fingersor_start: sensor has defect!"},
                      FingerprintCase{"libfactorylib.so",
                                      {{"finger_detect", 3}},
                                      kAllCalls,
                                      "test_fingersor_start: finger detect value : 3 ,"}));

TEST_F(Fingerprint, WithoutTheStartKeyNothingIsLoadedOrRecorded) {
  install("libfactorylib.so");
  FingerprintPeer peer(root, {});
  auto code = std::async(std::launch::async, linecheck::test_fingersor_start);
  AtExit end([&] { keys.key(KEY_POWER, 1); });
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  keys.key(KEY_POWER, 1);
  EXPECT_EQ(code.get(), 0);
  EXPECT_TRUE(peer.calls().empty());
  EXPECT_EQ(linecheck::get_result_item(41)->result, 0);
}

}  // namespace
