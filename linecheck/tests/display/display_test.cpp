// The LCD, vibrator and backlight, LED and key tests run in process with the real UI core; the
// nodes are files in the handset root, read back from the ".platform/sysfs" journal.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <future>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/families.h"
#include "core/registry.h"
#include "display/display_nodes.h"
#include "display_family.h"
#include "page_test.h"

namespace linecheck {
namespace {

using linecheck_test::kPageGreen;
using linecheck_test::kPageRed;
using linecheck_test::node_writes;
using Values = std::vector<std::string>;

using DisplayFamily = linecheck_test::PageTest;

// One run of the backlight page. The strings go into the maximum nodes before the page starts;
// `key` is the operator's answer, and `lcd` and `keyboard` are the values each node must receive,
// in order of writing. With `lcd_max` null neither maximum node is made, so `key_max` is not used.
struct BacklightCase {
  const char* lcd_max;  // nullptr: no maximum nodes
  const char* key_max;
  int key;
  Values lcd;
  Values keyboard;
  const char* log_line;
};

class Backlights : public DisplayFamily, public testing::WithParamInterface<BacklightCase> {};

TEST_P(Backlights, VibratorRunsWhileTheBacklightsStepDown) {
  const BacklightCase& c = GetParam();
  // The nodes have to exist before the page starts, so its writes have a file to land in.
  for (const char* node : {kLcdBacklightNode, kKeyBacklightNode, kVibratorNode}) {
    root.write_file(node, "");
  }
  if (c.lcd_max != nullptr) {
    root.write_file(kLcdBacklightMaxNode, c.lcd_max);
    root.write_file(kKeyBacklightMaxNode, c.key_max);
  }
  // The page blocks until a key arrives, so it runs on its own thread while this one plays the
  // operator.
  auto page = std::async(std::launch::async, test_vb_bl_start);
  // The journal is read only after this line, when the page has finished stepping and waits for
  // its answer.
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  EXPECT_EQ(node_writes(root, kVibratorNode), Values{"2500"});
  EXPECT_EQ(node_writes(root, kLcdBacklightNode), c.lcd);
  EXPECT_EQ(node_writes(root, kKeyBacklightNode), c.keyboard);
  // Value 1 is a press; no release is needed for the page to return.
  keys.key(c.key, 1);
  const int code = page.get();
  // Volume-down answers pass (1), power answers fail (2). The one answer is stored for both the
  // vibrator and the backlight.
  EXPECT_EQ(code, c.key == KEY_VOLUMEDOWN ? 1 : 2);
  EXPECT_EQ(result(ITEM_VIBRATOR), code);
  EXPECT_EQ(result(ITEM_BACKLIGHT), code);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", c.log_line));
}

// Each step halves the level, rounding down: 255, 127, 63, 31, 15 and 7, 3, 1, 0, 0. The sixth
// write puts the LCD back to its maximum and the keyboard to 0. Without maximum nodes both start
// from -1, which stays -1 at each step, as with a right shift; dividing by two would give 0.
INSTANTIATE_TEST_SUITE_P(
    BacklightMaxima, Backlights,
    testing::Values(BacklightCase{"255\n", "7", KEY_VOLUMEDOWN,
                                  Values{"255", "127", "63", "31", "15", "255"},
                                  Values{"7", "3", "1", "0", "0", "0"},
                                  "test_vb_bl_start: mmitest key_max=7, lcd_max=255"},
                    BacklightCase{nullptr, nullptr, KEY_POWER, Values(6, "-1"),
                                  Values{"-1", "-1", "-1", "-1", "-1", "0"},
                                  "test_vb_bl_start: mmitest key_max=-1, lcd_max=-1"}));

TEST_F(DisplayFamily, LedsLightBlueRedGreenInTurn) {
  for (const char* node : {kBlueLedNode, kRedLedNode, kGreenLedNode}) root.write_file(node, "");
  auto page = std::async(std::launch::async, test_led_start);
  // The question can appear before the first round of lights is over, hence the second wait for
  // six records.
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  // Blue, red and green have each been lit and put out.
  ASSERT_TRUE(linecheck_test::eventually([&] { return root.records("sysfs").size() >= 6; }));
  keys.key(KEY_VOLUMEDOWN, 1);
  EXPECT_EQ(page.get(), 1);
  EXPECT_EQ(result(ITEM_LED), 1);
  // The whole journal is taken, not one node's writes, so the order between the three LEDs is
  // checked too.
  const std::vector<std::string> journal = root.records("sysfs");
  const Values expected = {root.path(kBlueLedNode) + " 200",  root.path(kBlueLedNode) + " 0",
                           root.path(kRedLedNode) + " 200",   root.path(kRedLedNode) + " 0",
                           root.path(kGreenLedNode) + " 200", root.path(kGreenLedNode) + " 0"};
  // The lights may go round again before the key is handled, so only the first six records are
  // compared.
  EXPECT_EQ(Values(journal.begin(), journal.begin() + 6), expected);
}

TEST_F(DisplayFamily, AMissingNodeIsLoggedAndNeverMade) {
  // The test makes no node here, so the open must fail and leave no file behind.
  EXPECT_EQ(LedSetValue(kRedLedNode, 200), -1);
  EXPECT_FALSE(root.exists(kRedLedNode));
  EXPECT_TRUE(root.records("sysfs").empty());
  // 2 is ENOENT, followed by its system message.
  EXPECT_TRUE(log.has_containing("FACTORY", "LedSetValue: open " + root.path(kRedLedNode) +
                                                " failed.[2][No such file or directory]"));
}

TEST_F(DisplayFamily, TheLcdShowsFiveColoursBeforeTheQuestion) {
  // Frames must be kept before the page starts, or the first colours could be missed.
  display.keep_frames();
  auto page = std::async(std::launch::async, test_lcd_start);
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  keys.key(KEY_POWER, 1);
  EXPECT_EQ(page.get(), 2);
  EXPECT_EQ(result(ITEM_LCD), 2);
  const std::vector<std::string> frames = display.frame_files();
  // Five colours and at least one frame of the question after them.
  ASSERT_GE(frames.size(), 6u);
  const htest::Rgb colours[] = {{255, 255, 255}, {0, 0, 0}, kPageRed, kPageGreen, {0, 0, 255}};
  for (size_t i = 0; i < std::size(colours); ++i) {
    const htest::Image frame = htest::Display::read_png(frames[i]);
    // The count must equal the frame's area, so a single pixel of another colour fails.
    EXPECT_EQ(frame.count(colours[i], 0, 0, frame.width, frame.height),
              static_cast<size_t>(frame.width) * frame.height)
        << "frame " << i;
  }
}

// `key_lines` is the configuration text, one tab-separated key per line with its name and input
// code. `pressed` is in order of pressing, and an empty entry in `rows` is a blank row.
struct KeyCase {
  std::string key_lines;
  std::vector<int> pressed;
  int code;
  std::vector<linecheck_test::PageLine> rows;  // from row 2 to the verdict
};

class KeyTest : public DisplayFamily, public testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTest, EveryConfiguredKeyMustBePressed) {
  const KeyCase& c = GetParam();
  // The configuration is parsed before the page starts, since it decides which keys the page asks
  // for.
  root.write_file(kConfigPath, c.key_lines);
  ASSERT_EQ(parse_config(), 0);
  auto page = std::async(std::launch::async, test_key_start);
  ASSERT_TRUE(wait_for("test_key_start: mmitest start"));
  // With no keys to press, the loop sends nothing and `get()` below waits until the page gives up
  // by itself.
  for (int key : c.pressed) keys.key(key, 1);
  EXPECT_EQ(page.get(), c.code);
  EXPECT_EQ(result(ITEM_KEY), c.code);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_key_start: mmitest key over"));
  EXPECT_TRUE(rows_show(2, c.rows));
}

constexpr const char* kKeyPrompt = "请分别点击如下按键:";

// The verdict row moves down with the list: row 5 with no keys, 7 with two, 8 with three shown. In
// the five-key case home and power, pressed first, have dropped off the list but still count
// towards the pass.
INSTANTIATE_TEST_SUITE_P(
    KeyTables, KeyTest,
    testing::Values(
        // No keys: passes at once.
        KeyCase{"", {}, 1, {{CL_GREEN, kKeyPrompt}, {}, {}, {CL_GREEN, "测试成功!"}}},
        // The menu key is reported as volume-up; the key pressed last comes first.
        KeyCase{"key\tVolumeUp\t115\nkey\tPower\t116\n",
                {KEY_MENU, KEY_POWER},
                1,
                {{CL_GREEN, kKeyPrompt},
                 {CL_GREEN, "电源键"},
                 {CL_GREEN, "音量上键"},
                 {},
                 {},
                 {CL_GREEN, "测试成功!"}}},
        // Five keys: the list keeps the three pressed last.
        KeyCase{"key\tPower\t116\nkey\tVolumeDown\t114\nkey\tVolumeUp\t115\nkey\tCamera\t212\n"
                "key\tHome\t102\n",
                {KEY_HOME, KEY_POWER, KEY_CAMERA, KEY_VOLUMEUP, KEY_VOLUMEDOWN},
                1,
                {{CL_GREEN, kKeyPrompt},
                 {CL_GREEN, "音量下键"},
                 {CL_GREEN, "音量上键"},
                 {CL_GREEN, "相机键"},
                 {},
                 {},
                 {CL_GREEN, "测试成功!"}}},
        // Nothing for 20 s: the whole screen is cleared for the failure.
        KeyCase{"key\tVolumeUp\t115\nkey\tPower\t116\n",
                {},
                2,
                {{}, {}, {}, {}, {}, {CL_RED, "测试失败!"}}}));

}  // namespace
}  // namespace linecheck
