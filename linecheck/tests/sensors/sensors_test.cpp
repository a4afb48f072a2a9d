// The acceleration and gyroscope tests against the fake sensors module, its socket peer
// playing the sensor, on the fb0 stand-in.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "core/families.h"
#include "core/registry.h"
#include "core/ui.h"
#include "htest/socket_peer.h"
#include "page_test.h"
#include "sensor_module.h"
#include "sensors/sensor_hal.h"
#include "sensors/sensors_common.h"
#include "thread_starts.h"

namespace {

using namespace std::chrono_literals;

// Runs the acceleration and gyroscope cases while the test body plays the sensor through the
// module's socket peer. A case that has to receive events runs on its own thread; the test waits
// until the sensor is enabled, sends readings and then takes the verdict from the future, where 1
// is a pass and 2 a failure. The same verdict is checked in the result item, and the worker's
// reasoning in the log. The sensor state is shared by the whole process, so it is reset after each
// test.
class SensorTests : public linecheck_test::PageTest {
 protected:
  void TearDown() override {
    linecheck::sensors_reset_for_tests();
    PageTest::TearDown();
  }
  // Has to run before peer is used, which is null until then. The peer belongs to the module
  // member; only its address is kept here.
  void install_module() {
    module.install();
    peer = &module.peer();
  }
  // A failed ASSERT in a helper leaves only the helper: the failure is recorded, but the calling
  // test goes on.
  void wait_enabled(int handle) { ASSERT_TRUE(module.wait_enabled(handle)); }

  // Each line holds handle, type and name, so "0 1 Accelerometer Sensor" is handle 0 of type 1.
  // The tests address sensors by the handle.
  linecheck_test::SensorModule module{root, "0 1 Accelerometer Sensor\n4 4 Gyroscope Sensor\n"};
  htest::SocketPeer* peer = nullptr;
};

TEST_F(SensorTests, WithoutAModuleNothingIsRecordedAndTheNextTestLoadsAgain) {
  // Without a module the case returns by itself, so it can run on this thread. It gives 0, neither
  // pass nor fail, and leaves the result item at 0.
  EXPECT_EQ(linecheck::test_asensor_start(), 0);
  EXPECT_EQ(result(linecheck::ITEM_ASENSOR), 0);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "sensor_load: mmitest hw_get_module() failed (No such file or directory)"));
  EXPECT_EQ(linecheck::sensor_loaded, -1);
  EXPECT_TRUE(rows_show(2, {{linecheck::CL_WHITE, "传感器设备信息:"},
                            {linecheck::CL_WHITE, ""},
                            {linecheck::CL_RED, "打开传感器失败!!!"}}));

  install_module();
  auto code = std::async(std::launch::async, linecheck::test_asensor_start);
  // Declared after the future so that it is destroyed first. The destructor of a future from
  // std::async waits for its thread, so if an assertion leaves the test early, the hang-up has to
  // come before that wait.
  linecheck_test::AtExit hang_up([&] { module.hang_up(); });
  wait_enabled(0);
  EXPECT_EQ(linecheck::sensor_loaded, 0);
  // Each event has gravity on one axis only, so the case can pass only if it keeps the axes
  // already passed from one event to the next. The -9.8 on y shows that the sign does not matter.
  for (auto [x, y, z] : {std::tuple{9810.f, 0.f, 0.f}, {0.f, -9.8f, 0.f}, {0.f, 0.f, 10.9f}}) {
    peer->send(linecheck_test::event_packet(0, SENSOR_TYPE_ACCELEROMETER, x, y, z));
  }
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(result(linecheck::ITEM_ASENSOR), 1);
  for (const char* line :
       {"asensor_thread: x_pass", "asensor_thread: y_pass", "asensor_thread: z_pass",
        "asensor_thread: activate sensor: "
        "Accelerometer Sensor success!!! type_num = 0."}) {
    EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", line)) << line;
  }
  EXPECT_EQ(peer->read_message(), "activate 0 0");  // disabled at the end
}

// The module is loaded (its own threads run), but the case's worker cannot be started: the case
// records a failure at once instead of waiting out its 20 s.
TEST_F(SensorTests, AWorkerThatCannotStartFailsTheCaseAtOnce) {
  install_module();
  // Loading happens before thread starts are made to fail, because the module needs threads of its
  // own. The only start left to fail is then the worker's.
  linecheck::sensor_loaded = linecheck::sensor_load();
  ASSERT_EQ(linecheck::sensor_loaded, 0);
  linecheck_test::AtExit hang_up([&] { module.hang_up(); });
  {
    const linecheck_test::ThreadStartsFail starts_fail;
    // Called directly: std::async would need a thread start itself, and those fail inside this
    // block.
    EXPECT_EQ(linecheck::test_asensor_start(), 2);
  }
  EXPECT_EQ(result(linecheck::ITEM_ASENSOR), 2);
  // 11 is EAGAIN on Linux, the error pthread_create gives when the system cannot provide another
  // thread.
  EXPECT_TRUE(log.has_containing(
      "FACTORY", "test_asensor_start: mmitest create asensor_thread thread failed.[11]["));
}

TEST_F(SensorTests, AccelerationWithoutGravityOnXAndYFailsAfterTwentySeconds) {
  install_module();
  auto code = std::async(std::launch::async, linecheck::test_asensor_start);
  linecheck_test::AtExit hang_up([&] { module.hang_up(); });
  wait_enabled(0);
  // Readings keep coming until the verdict is there, so the failure is due to the values and not
  // to silence. 9.8 is enough for z, while 7 and -7 are too small for x and y.
  while (code.wait_for(20ms) != std::future_status::ready) {
    peer->send(linecheck_test::event_packet(0, SENSOR_TYPE_ACCELEROMETER, 7, -7, 9.8f));
  }
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(result(linecheck::ITEM_ASENSOR), 2);
  // One passed axis does not carry the case: z passed and the verdict is still a failure.
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "asensor_thread: z_pass"));
  EXPECT_FALSE(log.has(htest::kDebug, "FACTORY", "asensor_thread: x_pass"));
}

TEST_F(SensorTests, GyroscopeAxesPassAboveThreeAfterAFlush) {
  install_module();
  auto code = std::async(std::launch::async, linecheck::test_gsensor_start);
  linecheck_test::AtExit hang_up([&] { module.hang_up(); });
  wait_enabled(4);
  // The meta data event plays the end of a flush. The gyroscope case judges axes only after it,
  // and the reading of 0.1 that follows is the device at rest.
  peer->send(linecheck_test::event_packet(4, SENSOR_TYPE_META_DATA, 0, 0, 0));
  peer->send(linecheck_test::event_packet(4, SENSOR_TYPE_GYROSCOPE, 0.1f, 0.1f, 0.1f));
  peer->send(linecheck_test::event_packet(4, SENSOR_TYPE_GYROSCOPE, 3.9f, 0.1f, 0.1f));
  // Waiting for the record of the 3.9 reading gives the check below its meaning: without it,
  // x_pass could be absent merely because the reading had not arrived yet.
  ASSERT_TRUE(
      linecheck_test::wait_for_record(log, "gsensor_thread: mmitest value=<  3.9,  0.1,  0.1>"));
  EXPECT_FALSE(log.has(htest::kDebug, "FACTORY", "gsensor_thread: x_pass"));
  // All three axes pass in one event, the negative one included. 4.2 is enough where 3.9 was not,
  // as with whole parts compared to three: 4 is above it, 3 is not.
  peer->send(linecheck_test::event_packet(4, SENSOR_TYPE_GYROSCOPE, 4.2f, -4.5f, 5));
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(result(linecheck::ITEM_GSENSOR), 1);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "gsensor_thread: data flush completed!"));
}

TEST_F(SensorTests, GyroscopeWithoutAFlushNeverPasses) {
  install_module();
  auto code = std::async(std::launch::async, linecheck::test_gsensor_start);
  linecheck_test::AtExit hang_up([&] { module.hang_up(); });
  wait_enabled(4);
  peer->send(linecheck_test::event_packet(4, SENSOR_TYPE_GYROSCOPE, 0.1f, 0.1f, 0.1f));
  // The same values pass in the test above; here the missing flush event alone keeps them from
  // counting until the time is up.
  while (code.wait_for(20ms) != std::future_status::ready) {
    peer->send(linecheck_test::event_packet(4, SENSOR_TYPE_GYROSCOPE, 4.2f, -4.5f, 5));
  }
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(result(linecheck::ITEM_GSENSOR), 2);
  EXPECT_FALSE(log.has(htest::kDebug, "FACTORY", "gsensor_thread: x_pass"));
}

// A case that no reading passes: it fails when its 20 s (program time) are over, whether or not
// events come. Readings are sent on all three axes (for the gyroscope after a flush and a rest
// reading); none at all plays a sensor that never sends.
struct NoPass {
  // Becomes the suffix of the test's name, so it must be unique and made of letters and digits, as
  // googletest requires.
  const char* name;
  bool gyroscope;
  std::vector<float> readings;
};

class AxisCaseWithoutAPass : public SensorTests, public testing::WithParamInterface<NoPass> {
 protected:
  // Room for the readings to be judged within the limit.
  linecheck_test::TimeScale slower{10};
};

TEST_P(AxisCaseWithoutAPass, FailsAtItsLimit) {
  const NoPass& c = GetParam();
  const int handle = c.gyroscope ? 4 : 0;
  const int type = c.gyroscope ? SENSOR_TYPE_GYROSCOPE : SENSOR_TYPE_ACCELEROMETER;
  const std::string worker = c.gyroscope ? "gsensor_thread" : "asensor_thread";
  install_module();
  auto code = std::async(std::launch::async, c.gyroscope ? linecheck::test_gsensor_start
                                                         : linecheck::test_asensor_start);
  linecheck_test::AtExit hang_up([&] { module.hang_up(); });
  wait_enabled(handle);
  // The silent gyroscope gets no flush either: with no readings, nothing at all may reach the
  // worker.
  if (c.gyroscope && !c.readings.empty()) {
    peer->send(linecheck_test::event_packet(handle, SENSOR_TYPE_META_DATA, 0, 0, 0));
    peer->send(linecheck_test::event_packet(handle, type, 0.1f, 0.1f, 0.1f));
  }
  for (float v : c.readings) {
    peer->send(linecheck_test::event_packet(handle, type, v, v, v));
    char logged[160];
    // Repeats the worker's own format so that the text can be awaited after each reading. The
    // longest case, 1e30 on three axes, prints 33 characters per value and 133 in all, which fits
    // the buffer.
    std::snprintf(logged, sizeof logged, "%s: mmitest value=<%5.1f,%5.1f,%5.1f>", worker.c_str(),
                  v, v, v);
    EXPECT_TRUE(wait_for(logged)) << logged;
  }
  ASSERT_EQ(code.wait_for(10s), std::future_status::ready);  // 20 s of program time: 2 s
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(result(c.gyroscope ? linecheck::ITEM_GSENSOR : linecheck::ITEM_ASENSOR), 2);
  EXPECT_FALSE(log.has_containing("FACTORY", worker + ": x_pass"));
  EXPECT_TRUE(rows_show({{10, linecheck::CL_RED, "测试失败!"}}));
  // A silent sensor leaves the worker blocked in its poll, so it has to be ended by a signal; 10
  // is SIGUSR1 on Linux for ARM and x86.
  if (c.readings.empty()) {
    EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                        worker + ": receive signal 10 , eng_receive_data_thread exit"));
  }
}

// Every ordered comparison with NaN is false, so a check written as "not below the limit" would
// let it pass.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// 2147483648 is 2^31, one more than the largest 32-bit int. Converting such a value, an infinity
// or NaN to int is undefined in C++, so no verdict may rest on the converted number.
INSTANTIATE_TEST_SUITE_P(
    Readings, AxisCaseWithoutAPass,
    testing::Values(NoPass{"SilentAccelerometer", false, {}},
                    NoPass{"SilentGyroscope", true, {}},
                    NoPass{"GyroscopeNan", true, {kNan}},
                    NoPass{"GyroscopeInfinities", true, {kInf, -kInf}},
                    NoPass{"GyroscopeBeyondInt", true, {1e30f, -3e9f, 2147483648.0f}},
                    NoPass{"AccelerometerNan", false, {kNan}},
                    NoPass{"AccelerometerInfinities", false, {kInf, -kInf}},
                    NoPass{"AccelerometerBeyondInt", false, {9.81e30f, -9.81e12f}}),
    [](const testing::TestParamInfo<NoPass>& info) { return std::string(info.param.name); });

}  // namespace
