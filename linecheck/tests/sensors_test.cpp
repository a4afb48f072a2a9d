// The acceleration and gyroscope tests against the fake sensors module, its socket peer
// playing the sensor, on the fb0 stand-in.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "families.h"
#include "htest/display.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "htest/socket_peer.h"
#include "registry.h"
#include "screen.h"
#include "sensor_hal.h"
#include "ui.h"
#include "ui_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string event_packet(int handle, int type, float x, float y, float z) {
  sensors_event_t event{};
  event.version = sizeof(event);
  event.sensor = handle;
  event.type = type;
  event.data[0] = x;
  event.data[1] = y;
  event.data[2] = z;
  return std::string(reinterpret_cast<const char*>(&event), sizeof(event));
}

// Hangs up the sensor's peer when a test ends early, so that a worker waiting in a poll ends and
// the case returns.
struct HangUpAtExit {
  std::optional<htest::SocketPeer>& peer;
  ~HangUpAtExit() {
    if (peer) peer->hang_up();
  }
};

class SensorTests : public htest::HandsetTest {
 protected:
  void SetUp() override {
    linecheck_test::install_fonts(root);
    display.make_fb0(720, 1280);
    linecheck::ui_init();
    root.write_file("/.platform/hal/sensors.list",
                    "0 1 Accelerometer Sensor\n4 4 Gyroscope Sensor\n");
    root.make_dir("/dev/socket");
  }
  void TearDown() override { linecheck::ui_exit(); }
  void install_module() {
    fs::create_directories(root.path("/system/lib/hw"));
    fs::copy_file(fs::path(FAKES_DIR) / "sensors.default.so",
                  root.path("/system/lib/hw/sensors.default.so"));
    peer.emplace(root.path("/dev/socket/hal-sensors"), SOCK_SEQPACKET);
  }
  // Waits until the case has switched its sensor on (the period is its last call).
  void wait_enabled(int handle) {
    if (peer->connection() < 0) {
      ASSERT_TRUE(peer->accept());
    }
    const std::string last = "delay " + std::to_string(handle) + " 50000000";
    while (true) {
      const auto message = peer->read_message(10s);
      ASSERT_TRUE(message.has_value());
      if (*message == last) return;
    }
  }
  int result(int item) { return linecheck::get_result_item(item)->result; }

  linecheck_test::TimeScale scale{50};
  htest::Display display{root};
  htest::LogCapture log;
  std::optional<htest::SocketPeer> peer;
};

TEST_F(SensorTests, WithoutAModuleNothingIsRecordedAndTheNextTestLoadsAgain) {
  EXPECT_EQ(linecheck::test_asensor_start(), 0);
  EXPECT_EQ(result(31), 0);
  EXPECT_TRUE(log.has(3, "FACTORY",
                      "sensor_load: mmitest hw_get_module() failed (No such file or directory)"));
  EXPECT_EQ(linecheck::sensor_loaded, -1);

  install_module();
  auto code = std::async(std::launch::async, linecheck::test_asensor_start);
  HangUpAtExit hang_up{peer};
  wait_enabled(0);
  EXPECT_EQ(linecheck::sensor_loaded, 0);
  for (auto [x, y, z] : {std::tuple{9810.f, 0.f, 0.f}, {0.f, -9.8f, 0.f}, {0.f, 0.f, 10.9f}}) {
    peer->send(event_packet(0, SENSOR_TYPE_ACCELEROMETER, x, y, z));
  }
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(result(31), 1);
  for (const char* line :
       {"asensor_thread: x_pass", "asensor_thread: y_pass", "asensor_thread: z_pass",
        "asensor_thread: activate sensor: "
        "Accelerometer Sensor success!!! type_num = 0."}) {
    EXPECT_TRUE(log.has(3, "FACTORY", line)) << line;
  }
  EXPECT_EQ(peer->read_message(), "activate 0 0");  // disabled at the end
}

TEST_F(SensorTests, AccelerationWithoutGravityOnXAndYFailsAfterTwentySeconds) {
  install_module();
  auto code = std::async(std::launch::async, linecheck::test_asensor_start);
  HangUpAtExit hang_up{peer};
  wait_enabled(0);
  while (code.wait_for(20ms) != std::future_status::ready) {
    peer->send(event_packet(0, SENSOR_TYPE_ACCELEROMETER, 7, -7, 9.8f));
  }
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(result(31), 2);
  EXPECT_TRUE(log.has(3, "FACTORY", "asensor_thread: z_pass"));
  EXPECT_FALSE(log.has(3, "FACTORY", "asensor_thread: x_pass"));
}

TEST_F(SensorTests, GyroscopeAxesPassAboveThreeAfterAFlush) {
  install_module();
  auto code = std::async(std::launch::async, linecheck::test_gsensor_start);
  HangUpAtExit hang_up{peer};
  wait_enabled(4);
  peer->send(event_packet(4, SENSOR_TYPE_META_DATA, 0, 0, 0));
  peer->send(event_packet(4, SENSOR_TYPE_GYROSCOPE, 0.1f, 0.1f, 0.1f));
  peer->send(event_packet(4, SENSOR_TYPE_GYROSCOPE, 3.9f, 0.1f, 0.1f));
  ASSERT_TRUE(
      linecheck_test::wait_for_record(log, "gsensor_thread: mmitest value=<  3.9,  0.1,  0.1>"));
  EXPECT_FALSE(log.has(3, "FACTORY", "gsensor_thread: x_pass"));
  peer->send(event_packet(4, SENSOR_TYPE_GYROSCOPE, 4.2f, -4.5f, 5));
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(result(34), 1);
  EXPECT_TRUE(log.has(3, "FACTORY", "gsensor_thread: data flush completed!"));
}

TEST_F(SensorTests, GyroscopeWithoutAFlushNeverPasses) {
  install_module();
  auto code = std::async(std::launch::async, linecheck::test_gsensor_start);
  HangUpAtExit hang_up{peer};
  wait_enabled(4);
  peer->send(event_packet(4, SENSOR_TYPE_GYROSCOPE, 0.1f, 0.1f, 0.1f));
  while (code.wait_for(20ms) != std::future_status::ready) {
    peer->send(event_packet(4, SENSOR_TYPE_GYROSCOPE, 4.2f, -4.5f, 5));
  }
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(result(34), 2);
  EXPECT_FALSE(log.has(3, "FACTORY", "gsensor_thread: x_pass"));
}

}  // namespace
