// The magnetic, pressure and light/proximity tests, which wait for the operator, against the
// fake sensors module with its peer and the light and proximity input devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/families.h"
#include "core/input.h"
#include "core/registry.h"
#include "page_test.h"
#include "platform/clock.h"
#include "platform/hw/sensors.h"
#include "sensor_module.h"
#include "sensors/sensors_common.h"

namespace {

using namespace std::chrono_literals;
using linecheck_test::AtExit;

// Runs the cases that end with a key, each on its own thread, while the test body plays both the
// sensor and the operator. A worker reads events and queues the pass key itself when they satisfy
// it; otherwise a power key from the operator, or from the magnetic case's watchdog, makes the
// page fail. Log records are used to order the steps: a reading or key is sent once the record
// shows that the case is ready for it. Times are given in program time, which the scale member
// shortens.
class WaitingSensorTests : public linecheck_test::PageTest {
 protected:
  void TearDown() override {
    linecheck::sensors_reset_for_tests();
    PageTest::TearDown();
  }
  // Index of the first record of the tag with exactly this text, or -1.
  long index_of(std::string_view text) {
    // Searches its own copy of the records, because worker threads may go on logging during the
    // loop.
    const auto records = log.records();
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].tag == "FACTORY" && records[i].text == text) return static_cast<long>(i);
    }
    return -1;
  }
  // Takes program time, so a pause keeps its relation to the limits of the case whatever the
  // scale: at 10, 6 s last 0.6 s.
  void sleep_program(std::chrono::milliseconds program) {
    std::this_thread::sleep_for(platform::real_duration(program));
  }

  // The watchdog's 5 s and the reader's first 1 s keep their order with room to spare.
  linecheck_test::TimeScale slower{10};
  // Handle and type are equal for all but the pressure sensor, which has handle 7 and type 6. The
  // light sensor stands last, and its messages therefore mark the end of switching the whole list.
  linecheck_test::SensorModule module{
      root, "2 2 Magnetic field Sensor\n7 6 Pressure\n8 8 Proximity Sensor\n5 5 Light Sensor\n"};
};

TEST_F(WaitingSensorTests, MagneticWithoutEventsFailsAtFiveSecondsThenASecondRunPasses) {
  module.install();
  auto first = std::async(std::launch::async, linecheck::test_msensor_start);
  AtExit end([&] { module.hang_up(); });
  ASSERT_TRUE(module.wait_enabled(2));
  EXPECT_EQ(first.get(), 2);  // the watchdog's fail key; the reader waited in its poll
  EXPECT_EQ(result(linecheck::ITEM_MSENSOR), 2);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "ui_handle_button: mmitest keyP solved"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "msensor_thread: receive signal 10 , eng_receive_data_thread exit"));

  auto second = std::async(std::launch::async, linecheck::test_msensor_start);
  // Needed besides the hang-up above: on an early exit the second future is destroyed, and waits
  // for its thread, before that hang-up runs. The power key ends the page so that this wait can
  // finish.
  AtExit press([&] { keys.key(KEY_POWER, 1); });
  ASSERT_TRUE(module.wait_enabled(2));
  module.send(2, SENSOR_TYPE_MAGNETIC_FIELD, 99, 99, 99);  // the first poll is discarded
  // The first poll is thrown away whole. Sending the reference only after this record keeps it out
  // of that poll, where it would be lost too.
  ASSERT_TRUE(wait_for("msensor_thread: mmitest: discard the first time data, data_num = 1"));
  module.send(2, SENSOR_TYPE_MAGNETIC_FIELD, 30, -10, 5);  // the reference
  // Against the reference the changes are 15, 19.9 and -20; exactly 20 does not count.
  module.send(2, SENSOR_TYPE_MAGNETIC_FIELD, 45, 9.9f, -15);  // no axis beyond 20
  ASSERT_TRUE(wait_for("Msensor_show: mmi test msensor data: <Azimuth:   45.0,Pitch:    9.9,"
                       "Roll:  -15.0>"));
  EXPECT_TRUE(linecheck::queued_keys().empty());
  // Here x is 20.1 from the reference. The next reading moves y by -20.5 and z by 21, so the axes
  // are completed over two events.
  module.send(2, SENSOR_TYPE_MAGNETIC_FIELD, 50.1f, 0, 5);
  module.send(2, SENSOR_TYPE_MAGNETIC_FIELD, 30, -30.5f, 26);
  EXPECT_EQ(second.get(), 1);
  EXPECT_EQ(result(linecheck::ITEM_MSENSOR), 1);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "Msensor_show: mmitest msensor test pass"));
  EXPECT_TRUE(rows_show({{12, linecheck::CL_GREEN, "测试成功!"}}));
  EXPECT_TRUE(module.wait_message("activate 2 0"));
}

TEST_F(WaitingSensorTests, MagneticReadingsNoIntHoldsAreNeitherTheReferenceNorAChange) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  module.install();
  auto code = std::async(std::launch::async, linecheck::test_msensor_start);
  AtExit end([&] { module.hang_up(); });
  ASSERT_TRUE(module.wait_enabled(2));
  module.send(2, SENSOR_TYPE_MAGNETIC_FIELD, 99, 99, 99);  // the first poll is discarded
  ASSERT_TRUE(wait_for("msensor_thread: mmitest: discard the first time data, data_num = 1"));
  // Were this taken as the reference, each ordinary reading after it would count as a huge change
  // and the case would pass.
  module.send(2, SENSOR_TYPE_MAGNETIC_FIELD, kInf, -kInf, 1e30f);  // not the reference
  module.send(2, SENSOR_TYPE_MAGNETIC_FIELD, 30, -10, 5);         // the reference
  module.send(2, SENSOR_TYPE_MAGNETIC_FIELD, kNan, kInf, -kInf);
  module.send(2, SENSOR_TYPE_MAGNETIC_FIELD, 1e30f, -3e9f, 2147483648.0f);
  // Only 1 away from the reference on x. Events are handled in order, so once this one is logged,
  // the two unusable readings before it have been dealt with.
  module.send(2, SENSOR_TYPE_MAGNETIC_FIELD, 31, -10, 5);
  ASSERT_TRUE(wait_for("Msensor_show: mmi test msensor data: <Azimuth:   31.0,Pitch:  -10.0,"
                       "Roll:    5.0>"));
  EXPECT_TRUE(linecheck::queued_keys().empty());
  // No pass key was queued, so the operator's power key decides the page.
  keys.key(KEY_POWER, 1);
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(result(linecheck::ITEM_MSENSOR), 2);
  EXPECT_FALSE(log.has(htest::kDebug, "FACTORY", "Msensor_show: mmitest msensor test pass"));
}

TEST_F(WaitingSensorTests, MagneticFailedByTheOperatorLeavesNoKeyForTheNextPage) {
  module.install();
  auto code = std::async(std::launch::async, linecheck::test_msensor_start);
  AtExit end([&] { module.hang_up(); });
  ASSERT_TRUE(module.wait_enabled(2));
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  // Puts the key at about 1 s, well before the watchdog's 5 s, so the watchdog still has time left
  // when the case ends.
  sleep_program(1s);
  keys.key(KEY_POWER, 1);
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(result(linecheck::ITEM_MSENSOR), 2);

  // A bare wait for a key stands for the next page; a fail key left behind by the magnetic case
  // would end it with a failure.
  auto next_page = std::async(std::launch::async, [] {
    return linecheck::ui_handle_button(nullptr, nullptr, nullptr);
  });
  AtExit press([&] { keys.key(KEY_POWER, 1); });
  // The log still holds the first page's record, so the second occurrence is the one to wait for.
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key", 2));
  // 6 s is longer than the watchdog's whole 5 s, so a late fail key would have come by now.
  sleep_program(6s);
  keys.key(KEY_VOLUMEDOWN, 1);
  EXPECT_EQ(next_page.get(), linecheck::RL_PASS);  // the operator's key, not a late fail key
  // The last key the wait solved is the operator's (other threads may log after it).
  std::string last_solved;
  // Runs to the end and keeps the last match. The " solved" ending leaves out the records that
  // only report a key code, such as "key=114".
  for (const auto& record : log.records()) {
    if (record.text.starts_with("ui_handle_button: mmitest key") &&
        record.text.ends_with(" solved")) {
      last_solved = record.text;
    }
  }
  EXPECT_EQ(last_solved, "ui_handle_button: mmitest keyVD solved");
}

// "ro.hardware" naming a path: the default module is loaded, not "sensors../x.so".
TEST_F(WaitingSensorTests, PressurePassesOnlyOnAPlausibleReadingWithTheDefaultModule) {
  root.set_property("ro.hardware", "../x");
  // Makes the path built from the property exist. If the property were used as it is, this file
  // would be picked and the open would fail.
  root.write_file("/system/lib/hw/sensors../x.so", "not a module");
  module.install();
  auto code = std::async(std::launch::async, linecheck::test_psensor_start);
  AtExit end([&] { module.hang_up(); });
  ASSERT_TRUE(module.wait_enabled(7));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "sensor_load: sensor open success"));
  // Just outside the accepted range. The wait for its record shows that it was read without ending
  // the case.
  module.send(7, SENSOR_TYPE_PRESSURE, 899.9f);
  ASSERT_TRUE(wait_for("psensor_thread: mmitest pressure value=<899.9>"));
  module.send(7, SENSOR_TYPE_PRESSURE, 1013.2f);
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(result(linecheck::ITEM_PSENSOR), 1);
  // 114 is KEY_VOLUMEDOWN, the pass key. No operator presses it here: the worker queues it, and it
  // must come after the good reading, not after 899.9.
  const long passed_key = index_of("ui_handle_button: mmitest key=114");
  EXPECT_GT(passed_key, index_of("psensor_thread: mmitest pressure value=<1013.2>"));
  EXPECT_TRUE(module.wait_message("activate 7 0"));
}

TEST_F(WaitingSensorTests, PressureWorkerWaitingInItsPollIsStoppedByTheOperatorsKey) {
  module.install();
  auto code = std::async(std::launch::async, linecheck::test_psensor_start);
  AtExit end([&] { module.hang_up(); });
  ASSERT_TRUE(module.wait_enabled(7));
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  // No pressure event was ever sent, so the worker is still blocked in its poll when the page
  // ends, and only the signal gets it out.
  keys.key(KEY_POWER, 1);
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(result(linecheck::ITEM_PSENSOR), 2);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "psensor_thread: receive signal 10 , eng_receive_data_thread exit"));
}

TEST_F(WaitingSensorTests, LightPassesAfterTwoLuxChangesAndTwoDistanceEvents) {
  // The case finds its input devices by these names, so they have to be set before it starts and
  // match the devices created below.
  std::strcpy(linecheck::sensor_names[linecheck::SENSOR_PXY], "qelv-pxy");
  std::strcpy(linecheck::sensor_names[linecheck::SENSOR_LUX], "qelv-lux");
  htest::InputDevice proximity{root, 1, "qelv-pxy"};
  htest::InputDevice light{root, 2, "qelv-lux"};
  module.install();
  auto code = std::async(std::launch::async, linecheck::test_lsensor_start);
  AtExit end([&] { keys.key(KEY_POWER, 1); });
  ASSERT_TRUE(proximity.wait_open());
  ASSERT_TRUE(light.wait_open());
  ASSERT_TRUE(module.wait_message("delay 5 1000000"));  // every sensor on, the light last
  light.send(EV_ABS, ABS_MISC, 120);
  light.send(EV_ABS, ABS_MISC, 120);  // no change
  proximity.send(EV_ABS, ABS_DISTANCE, 0);
  proximity.send(EV_ABS, ABS_DISTANCE, 5);
  // Both distance events are in, but the repeated 120 did not count, leaving a single lux change.
  // The case must therefore still be running after 2 s of program time; the 300 is the second
  // change.
  EXPECT_EQ(code.wait_for(platform::real_duration(2s)), std::future_status::timeout);
  light.send(EV_ABS, ABS_MISC, 300);
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(result(linecheck::ITEM_LSENSOR), 1);
  EXPECT_TRUE(module.wait_message("activate 5 0"));  // every sensor off
}

}  // namespace
