// The acceleration and gyroscope tests against the fake sensors module, its socket peer
// playing the sensor, on the fb0 stand-in.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>

#include "families.h"
#include "page_test.h"
#include "htest/socket_peer.h"
#include "registry.h"
#include "sensor_module.h"
#include "sensor_hal.h"
#include "ui.h"

namespace {

using namespace std::chrono_literals;

// Plays the accelerometer and gyroscope to their cases over the module's socket peer and checks
// the verdict, the log and the page. Cases that need events run on a second thread, and readings
// are sent only once the sensor has been enabled. The verdict comes back through the future and
// must agree with the stored result, item 31 for acceleration and 34 for the gyroscope.
class SensorTests : public linecheck_test::PageTest {
 protected:
  // Sets peer, which is null before this call and points into the module member afterwards.
  void install_module() {
    module.install();
    peer = &module.peer();
  }
  void wait_enabled(int handle) { ASSERT_TRUE(module.wait_enabled(handle)); }
  // The item is dereferenced without a check, so only registered item numbers may be passed.
  int result(int item) { return linecheck::get_result_item(item)->result; }

  linecheck_test::SensorModule module{root, "0 1 Accelerometer Sensor\n4 4 Gyroscope Sensor\n"};
  htest::SocketPeer* peer = nullptr;
};

TEST_F(SensorTests, WithoutAModuleNothingIsRecordedAndTheNextTestLoadsAgain) {
  // Returns 0 on this thread without starting to measure; the stored result stays 0 as well.
  EXPECT_EQ(linecheck::test_asensor_start(), 0);
  EXPECT_EQ(result(31), 0);
  EXPECT_TRUE(log.has(3, "FACTORY",
                      "sensor_load: mmitest hw_get_module() failed (No such file or directory)"));
  EXPECT_EQ(linecheck::sensor_loaded, -1);
  // Only the presence of red in row 4 is checked, not the text itself.
  EXPECT_GT(in_row(linecheck_test::kPageRed, 4), 0u);  // "打开传感器失败!!!"

  install_module();
  auto code = std::async(std::launch::async, linecheck::test_asensor_start);
  // Being declared after the future, it runs first on leaving the test. The future's destructor
  // waits for the case's thread, which the hang-up has to release if an assertion fails.
  linecheck_test::AtExit hang_up([&] { module.hang_up(); });
  wait_enabled(0);
  EXPECT_EQ(linecheck::sensor_loaded, 0);
  // One axis per event: passes have to add up across events, and a negative value counts like a
  // positive one.
  for (auto [x, y, z] : {std::tuple{9810.f, 0.f, 0.f}, {0.f, -9.8f, 0.f}, {0.f, 0.f, 10.9f}}) {
    peer->send(linecheck_test::event_packet(0, SENSOR_TYPE_ACCELEROMETER, x, y, z));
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
  linecheck_test::AtExit hang_up([&] { module.hang_up(); });
  wait_enabled(0);
  // The steady stream rules out silence as the cause of the failure: z passes at 9.8, x and y
  // never do at 7 and -7.
  while (code.wait_for(20ms) != std::future_status::ready) {
    peer->send(linecheck_test::event_packet(0, SENSOR_TYPE_ACCELEROMETER, 7, -7, 9.8f));
  }
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(result(31), 2);
  EXPECT_TRUE(log.has(3, "FACTORY", "asensor_thread: z_pass"));
  EXPECT_FALSE(log.has(3, "FACTORY", "asensor_thread: x_pass"));
}

TEST_F(SensorTests, GyroscopeAxesPassAboveThreeAfterAFlush) {
  install_module();
  auto code = std::async(std::launch::async, linecheck::test_gsensor_start);
  linecheck_test::AtExit hang_up([&] { module.hang_up(); });
  wait_enabled(4);
  // The flush event comes first, then a reading at rest; axes are judged only after these.
  peer->send(linecheck_test::event_packet(4, SENSOR_TYPE_META_DATA, 0, 0, 0));
  peer->send(linecheck_test::event_packet(4, SENSOR_TYPE_GYROSCOPE, 0.1f, 0.1f, 0.1f));
  peer->send(linecheck_test::event_packet(4, SENSOR_TYPE_GYROSCOPE, 3.9f, 0.1f, 0.1f));
  // The record proves that 3.9 was read, so the missing x_pass below means it was refused and not
  // merely late.
  ASSERT_TRUE(
      linecheck_test::wait_for_record(log, "gsensor_thread: mmitest value=<  3.9,  0.1,  0.1>"));
  EXPECT_FALSE(log.has(3, "FACTORY", "gsensor_thread: x_pass"));
  peer->send(linecheck_test::event_packet(4, SENSOR_TYPE_GYROSCOPE, 4.2f, -4.5f, 5));
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(result(34), 1);
  EXPECT_TRUE(log.has(3, "FACTORY", "gsensor_thread: data flush completed!"));
}

TEST_F(SensorTests, GyroscopeWithoutAFlushNeverPasses) {
  install_module();
  auto code = std::async(std::launch::async, linecheck::test_gsensor_start);
  linecheck_test::AtExit hang_up([&] { module.hang_up(); });
  wait_enabled(4);
  peer->send(linecheck_test::event_packet(4, SENSOR_TYPE_GYROSCOPE, 0.1f, 0.1f, 0.1f));
  // These values pass after a flush; without one they are repeated until the case gives up.
  while (code.wait_for(20ms) != std::future_status::ready) {
    peer->send(linecheck_test::event_packet(4, SENSOR_TYPE_GYROSCOPE, 4.2f, -4.5f, 5));
  }
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(result(34), 2);
  EXPECT_FALSE(log.has(3, "FACTORY", "gsensor_thread: x_pass"));
}

}  // namespace
