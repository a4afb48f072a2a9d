// The input side of the UI core with its real input thread, played by input device peers.
#include "core/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <thread>

#include "core/config.h"
#include "core/ui.h"
#include "htest/display.h"
#include "htest/handset_root.h"
#include "htest/input_device.h"
#include "htest/log_capture.h"
#include "platform/handset_root.h"
#include "ui_harness.h"

namespace {

using namespace linecheck;
using linecheck_test::wait_for_queue;

// Reads the process CPU clock as well as the monotonic one, which lets a test compare time worked
// with time passed.
timespec now(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t;
}

// The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s it is 1 - 0.8 = 0.2.
double seconds(const timespec& a, const timespec& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
}

class Input : public htest::HandsetTest {
 protected:
  // A 72 × 128 screen; the touch panel reports 0 … 720 × 0 … 1280 (ten raw units a pixel).
  void start(const char* config = "key\tMenu\t139\n") {
    // The screen, the configuration and the virtual key file are all in place before ui_init()
    // starts the input side.
    htest::Display(root).make_fb0(72, 128, 1);
    root.write_file(kConfigPath, config);
    parse_config();
    // A line holds type, code, centre x, centre y, width and height in pixels. Back covers x 0 …
    // 20 and menu x 30 … 50, both at y 112 … 128. The remark and the line of type 0x02 must not
    // disturb the two real keys.
    root.write_file("/sys/board_properties/virtualkeys.touchpanel",
                    "# back and menu\n0x01:158:10:120:20:16\n0x02:1:1:1:1:1\n"
                    "0x01:139:40:120:20:16\n");
    ui_init();
    // No test sends an event before both nodes have been opened.
    ASSERT_TRUE(touch.wait_open());
    ASSERT_TRUE(keys.wait_open());
  }
  void TearDown() override { ui_exit(); }

  linecheck_test::TimeScale scale{50};
  htest::InputDevice touch{
      root, 0, "touchpanel", {{ABS_MT_POSITION_X, 0, 720}, {ABS_MT_POSITION_Y, 0, 1280}}};
  htest::InputDevice keys{root, 1, "gpio-keys"};
};

TEST_F(Input, PressesAndRepeatsAreQueuedReleasesAreNot) {
  start();
  keys.key(KEY_VOLUMEDOWN, 1);
  keys.key(KEY_VOLUMEDOWN, 0);
  // Value 2 is the kernel's auto-repeat and is queued like a press; value 0 above is a release.
  keys.key(KEY_VOLUMEUP, 2);
  keys.key(KEY_MENU, 1);
  keys.key(KEY_BACK, 1);
  keys.key(800, 1);  // not a key code
  // The queue holds the raw codes. Menu and back turn into the volume keys only when
  // wait_key_event() takes them out.
  ASSERT_TRUE(wait_for_queue({KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_MENU, KEY_BACK}));
  EXPECT_EQ(wait_key_event(), KEY_VOLUMEDOWN);
  EXPECT_EQ(wait_key_event(), KEY_VOLUMEUP);
  EXPECT_EQ(wait_key_event(), KEY_VOLUMEUP);    // menu
  EXPECT_EQ(wait_key_event(), KEY_VOLUMEDOWN);  // back
}

TEST_F(Input, AnEmptyQueueWaitsTwentySecondsOfProgramTime) {
  // At 1000 times, the twenty seconds pass in about 20 ms.
  linecheck_test::TimeScale fast(1000);
  start();
  EXPECT_EQ(wait_key_event(), KEY_TIMEOUT);
}

TEST_F(Input, VirtualKeysFromOtherThreadsAndAFullQueue) {
  start();
  // 0, 1 and 2 stand for back, volume down and power; 3 and -1 lie outside that range and queue
  // nothing.
  for (int which : {0, 1, 2, 3, -1}) push_virtual_key(which);
  EXPECT_EQ(queued_keys(), (std::vector<int>{KEY_BACK, KEY_VOLUMEDOWN, KEY_POWER}));
  flush_key_queue();
  for (int i = 0; i < 300; ++i) push_virtual_key(2);
  // The queue holds 256 keys, so the last 44 of the 300 pushes are dropped without an error.
  EXPECT_EQ(queued_keys().size(), 256u);
}

TEST_F(Input, TrackballMovesBecomeUpAndDownKeys) {
  start();
  keys.send(EV_REL, REL_Y, 2);
  keys.send(EV_REL, REL_Y, 2);  // 4: down
  keys.send(EV_REL, REL_Y, -3);
  // A sync event between two moves keeps the sum, so -3 and -1 still reach -4.
  keys.send(EV_SYN, SYN_REPORT, 0);
  keys.send(EV_REL, REL_Y, -1);  // -4: up
  keys.send(EV_REL, REL_Y, 3);
  keys.send(EV_ABS, ABS_X, 0);  // resets the sum
  // Without the reset the sum would be 6 and give a second down key; 3 alone gives none. The power
  // key marks the end of the moves.
  keys.send(EV_REL, REL_Y, 3);
  keys.key(KEY_POWER, 1);
  EXPECT_TRUE(wait_for_queue({KEY_DOWN, KEY_UP, KEY_POWER}));
  flush_key_queue();
  // Values at the ends of the range add to a sum near them without overflow.
  keys.send(EV_REL, REL_Y, -3);
  // In 32 bits, -3 + INT32_MIN would wrap to 2147483645 and look like a move down.
  keys.send(EV_REL, REL_Y, INT32_MIN);  // up
  keys.send(EV_REL, REL_Y, 3);
  keys.send(EV_REL, REL_Y, INT32_MAX);  // down
  keys.key(KEY_POWER, 1);
  EXPECT_TRUE(wait_for_queue({KEY_UP, KEY_DOWN, KEY_POWER}));
}

TEST_F(Input, TouchesOnVirtualKeysBecomeThoseKeysInBothProtocols) {
  start();
  touch.tap_protocol_b(100, 1200);  // (10, 120): back
  ASSERT_TRUE(wait_for_queue({KEY_BACK}));
  flush_key_queue();
  // Protocol A reports contacts without slots, unlike protocol B above; the same hit test must
  // follow both.
  touch.tap_protocol_a(400, 1210);  // (40, 121): menu
  ASSERT_TRUE(wait_for_queue({KEY_MENU}));
  EXPECT_EQ(wait_key_event(), KEY_VOLUMEUP);
}

TEST_F(Input, ATouchOffEveryKeyQueuesNothingButEmptiesTheQueue) {
  start();
  keys.key(KEY_POWER, 1);
  // The two devices are separate streams, so the key must be seen in the queue before the touch is
  // sent.
  ASSERT_TRUE(wait_for_queue({KEY_POWER}));
  // This is pixel (36, 64): x lies within the menu key's width, but y is far above its 112 … 128.
  touch.tap_protocol_b(360, 640);
  EXPECT_TRUE(wait_for_queue({}));
}

TEST_F(Input, WithoutAMenuKeyLineThePanelHasNoVirtualKeys) {
  start("key\tVolumeDown\t114\n");
  touch.tap_protocol_b(100, 1200);
  // Power comes from the panel itself, so it is read after the tap; a back key made by the tap
  // would stand before it.
  touch.key(KEY_POWER, 1);
  EXPECT_TRUE(wait_for_queue({KEY_POWER}));
}

TEST_F(Input, ADeviceThatHangsUpIsDroppedAndTheOthersStillAnswer) {
  htest::LogCapture log;
  start();
  touch.hang_up();
  const auto dropped = [&] { return log.has_containing("FACTORY", "input device fd = "); };
  // Waits up to about 5 s for the log record that tells of the drop.
  for (int i = 0; i < 5000 && !dropped(); ++i) usleep(1000);
  ASSERT_TRUE(dropped());
  // A thread polling a dead descriptor in a loop would use about 0.2 s of CPU in these 0.2 s; the
  // limit is half the real time.
  const timespec cpu0 = now(CLOCK_PROCESS_CPUTIME_ID);
  const timespec real0 = now(CLOCK_MONOTONIC);
  usleep(200 * 1000);
  const double cpu = seconds(cpu0, now(CLOCK_PROCESS_CPUTIME_ID));
  EXPECT_LT(cpu, seconds(real0, now(CLOCK_MONOTONIC)) / 2);  // nothing spins
  keys.key(KEY_POWER, 1);
  EXPECT_TRUE(wait_for_queue({KEY_POWER}));
}

class SensorName : public htest::HandsetTest {};

TEST_F(SensorName, FindsADeviceByPartOfItsNameUpToTheFirstMissingNode) {
  htest::InputDevice acc(root, 0, "qelv-accelerometer");
  htest::InputDevice tp(root, 1, "touchpanel");
  htest::InputDevice gyro(root, 3, "gyroscope");  // after a gap: never reached
  htest::LogCapture log;
  // The search returns an open descriptor, which the caller must close.
  const int fd = get_sensor_name("touch");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::device_path(fd), root.path("/dev/input/event1"));
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "get_sensor_name: input evt name = touch, dev name = qelv-accelerometer"));
  // The search stops at event2 with error 2 (ENOENT), so event3 is not looked at although its name
  // matches.
  EXPECT_EQ(get_sensor_name("gyro"), -1);
  EXPECT_TRUE(log.has_containing(
      "FACTORY", "get_sensor_name: stat '" + root.path("/dev/input/event2") + "' error![2]"));
}

}  // namespace
