// Pages, menus and button waits of the UI core, drawn on the fb0 stand-in and driven by an
// input device peer.
#include "core/ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <future>
#include <limits>
#include <string>

#include "core/input.h"
#include "htest/display.h"
#include "htest/handset_root.h"
#include "htest/input_device.h"
#include "htest/log_capture.h"
#include "page_test.h"
#include "screen.h"
#include "ui_harness.h"

namespace {

using namespace linecheck;
using htest::Rgb;

// Leaves the start to each test, because some need no display or a tiny one, and others an input
// device in place before ui_init().
class Ui : public htest::HandsetTest {
 protected:
  // The fonts and the frame buffer go in before ui_init(), which works out its metrics from the
  // screen it finds.
  void start(int width = 720, int height = 1280) {
    linecheck_test::install_fonts(root);
    display.make_fb0(width, height);
    ui_init();
  }
  // Closes the one ui_init() that a test leaves open. A test that starts the UI again has to call
  // ui_exit() in between itself.
  void TearDown() override { ui_exit(); }
  linecheck_test::TimeScale scale{50};
  htest::Display display{root};
};

TEST_F(Ui, MetricsComeFromTheScreen) {
  htest::LogCapture log;
  start();
  EXPECT_EQ(font_size, 36);
  EXPECT_EQ(line_height, 46);
  EXPECT_EQ(item_height, 79);
  EXPECT_EQ(title_height, 118);
  // Whole menu rows below the title: (1280 − 118) / 79 = 14. The text rows follow in the same way:
  // (1280 − 118) / 46 = 25.
  EXPECT_EQ(max_items, 14);
  EXPECT_EQ(max_rows, 25);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "ui_init: mmitest lcd_size=720*1280"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "ui_init: mmitest max_rows=25,max_items=14"));
}

TEST_F(Ui, WithoutADisplayOrOnATinyOneEveryPageHoldsARow) {
  ui_init();
  // With no screen to measure, both counts stay at 1 and not 0, so paging has at least one row to
  // work with.
  EXPECT_EQ(max_items, 1);
  EXPECT_EQ(max_rows, 1);
  EXPECT_EQ(ui_show_text(2, 0, "text"), 3);
  ui_exit();
  start(40, 60);  // the title bar takes 6 of 60 rows, a menu row 4
  // (60 − 6) / 4 = 13 in integers. At a height of 7 no full row is left, and the count is held at
  // 1.
  EXPECT_EQ(max_items, 13);
  ui_exit();
  start(40, 7);
  EXPECT_EQ(max_items, 1);
}

// The menu's state before, one action, and the expected result and state after. Rows count from 0
// over the whole menu, end is one past the page's last row and pages count from 1. A positive
// action is a row's place on the current page, counted from 1.
struct MenuCase {
  const char* name;
  int total, highlight, first, end, page_no;
  int action;
  int result;
  int highlight_after, first_after, end_after, page_after;
};

class MenuChange : public testing::TestWithParam<MenuCase> {
 protected:
  // Three rows a page split eight items into pages of 3, 3 and 2, so both full and cut pages
  // occur.
  void SetUp() override { max_items = 3; }
  void TearDown() override { max_items = 1; }
};

TEST_P(MenuChange, MovesTheMenuAndGivesTheRow) {
  const MenuCase& c = GetParam();
  // Rounds up: 8 rows give (8 + 2) / 3 = 3 pages and 2 rows give 1.
  const unsigned char pages = static_cast<unsigned char>((c.total + 2) / 3);
  // The casts are needed because brace initialization refuses to narrow an int. The table can keep
  // plain ints.
  menu_info menu{"m",
                 static_cast<unsigned char>(c.total),
                 static_cast<unsigned char>(c.highlight),
                 static_cast<unsigned char>(c.first),
                 static_cast<unsigned char>(c.end),
                 pages,
                 static_cast<unsigned char>(c.page_no),
                 nullptr,
                 0,
                 0,
                 11};
  // A result of 0 or more is the chosen row, -1 means stay in the menu and -2 means leave it.
  EXPECT_EQ(menu_change(&menu, c.action), c.result);
  EXPECT_EQ(menu.highlight, c.highlight_after);
  EXPECT_EQ(menu.first, c.first_after);
  EXPECT_EQ(menu.end, c.end_after);
  EXPECT_EQ(menu.page_no, c.page_after);
}

// RowOnPage: the page starts at 3 and place 2 is chosen, so the row is 3 + 2 − 1 = 4.
// RowPastThePage would give 6 + 3 − 1 = 8, which is the page's end, so nothing is chosen and the
// highlight stays. NextPageCut moves first to 6 and cuts end from 9 to the total of 8. An empty
// menu must neither move nor give a row.
INSTANTIATE_TEST_SUITE_P(
    Table, MenuChange,
    testing::Values(
        // name, total, hl, first, end, page, action, result, hl, first, end, page
        MenuCase{"RowOnPage", 8, 0, 3, 6, 2, 2, 4, 4, 3, 6, 2},
        MenuCase{"LastRowOnPage", 8, 0, 3, 6, 2, 3, 5, 5, 3, 6, 2},
        MenuCase{"LastRowOnTheLastPage", 8, 0, 6, 8, 3, 2, 7, 7, 6, 8, 3},
        MenuCase{"RowPastThePage", 8, 6, 6, 8, 3, 3, -1, 6, 6, 8, 3},
        MenuCase{"NextPage", 8, 1, 0, 3, 1, NEXT_PAGE, -1, 3, 3, 6, 2},
        MenuCase{"NextPageCut", 8, 3, 3, 6, 2, NEXT_PAGE, -1, 6, 6, 8, 3},
        MenuCase{"NextPageWraps", 8, 7, 6, 8, 3, NEXT_PAGE, -1, 0, 0, 3, 1},
        MenuCase{"NextPageOnOnePage", 2, 1, 0, 2, 1, NEXT_PAGE, -1, 1, 0, 2, 1},
        MenuCase{"DownInPage", 8, 0, 0, 3, 1, HIGHLIGHT_DOWN, -1, 1, 0, 3, 1},
        MenuCase{"DownTurnsThePage", 8, 2, 0, 3, 1, HIGHLIGHT_DOWN, -1, 3, 3, 6, 2},
        MenuCase{"DownFromTheLastRowWraps", 8, 7, 6, 8, 3, HIGHLIGHT_DOWN, -1, 0, 0, 3, 1},
        MenuCase{"Select", 8, 5, 3, 6, 2, SELECT_ITEM, 5, 5, 3, 6, 2},
        MenuCase{"Back", 8, 5, 3, 6, 2, GO_BACK, -2, 5, 3, 6, 2},
        MenuCase{"Home", 8, 5, 3, 6, 2, GO_HOME, -2, 5, 3, 6, 2},
        MenuCase{"NoAction", 8, 5, 3, 6, 2, NO_ACTION, -1, 5, 3, 6, 2},
        MenuCase{"EmptyDown", 0, 0, 0, 0, 1, HIGHLIGHT_DOWN, -1, 0, 0, 0, 1},
        MenuCase{"EmptySelect", 0, 0, 0, 0, 1, SELECT_ITEM, -1, 0, 0, 0, 1},
        MenuCase{"EmptyRow", 0, 0, 0, 0, 1, 1, -1, 0, 0, 0, 1}),
    [](const testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

TEST(DeviceHandleKey, MapsKeysToMenuActions) {
  // Numbers up to max_items count as rows, so it has to be raised here: 14 is then the last row
  // and 15 does nothing.
  max_items = 14;
  htest::LogCapture log;
  EXPECT_EQ(device_handle_key(3), 3);
  EXPECT_EQ(device_handle_key(14), 14);
  EXPECT_EQ(device_handle_key(15), NO_ACTION);
  EXPECT_EQ(device_handle_key(KEY_VIR_FAIL), GO_HOME);
  EXPECT_EQ(device_handle_key(KEY_VIR_NEXT_PAGE), NEXT_PAGE);
  EXPECT_EQ(device_handle_key(KEY_VOLUMEDOWN), HIGHLIGHT_DOWN);
  EXPECT_EQ(device_handle_key(KEY_VOLUMEUP), SELECT_ITEM);
  EXPECT_EQ(device_handle_key(KEY_POWER), GO_BACK);
  EXPECT_EQ(device_handle_key(KEY_TIMEOUT), NO_ACTION);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "device_handle_key: press item No = 3"));
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "device_handle_key: press KEY_POWER, the action: GO_BACK"));
  // This test has no fixture, so it puts the global back itself.
  max_items = 1;
}

// Which labels the page shows, whether its pass button is hidden, the key pressed and the code the
// wait should return.
struct ButtonCase {
  bool pass, next, fail, hidden;
  int key;
  int result;  // -1: refused (the power key after it ends the wait)
};

class Buttons : public Ui {};

TEST_F(Buttons, TheWaitTakesOnlyTheKeysItsLabelsAllow) {
  htest::InputDevice keys(root, 0, "gpio-keys");
  ui_init();
  // Keys are sent only after the UI has opened the device, or the first could go unread.
  ASSERT_TRUE(keys.wait_open());
  htest::LogCapture log;
  // The on-screen keys need their label, and volume up needs the next label. Volume down passes
  // even with no labels, but not while the pass is hidden. Power ends the wait with a failure
  // whatever the labels are, which is why it can finish the refused cases.
  const ButtonCase cases[] = {
      {true, true, true, false, KEY_VIR_PASS, RL_PASS},
      {true, true, true, false, KEY_VIR_FAIL, RL_FAIL},
      {true, true, true, false, KEY_VIR_NEXT_PAGE, RL_NEXT_PAGE},
      {true, true, true, false, KEY_VOLUMEDOWN, RL_PASS},
      {true, true, true, false, KEY_VOLUMEUP, RL_VOLUMEUP},
      {true, true, true, false, KEY_POWER, RL_FAIL},
      {true, true, true, false, KEY_BACK, RL_PASS},
      {true, true, true, false, 30, -1},
      {false, false, false, false, KEY_VIR_PASS, -1},
      {false, false, false, false, KEY_VIR_FAIL, -1},
      {false, false, false, false, KEY_VIR_NEXT_PAGE, -1},
      {false, false, false, false, KEY_VOLUMEUP, -1},
      {false, false, false, false, KEY_VOLUMEDOWN, RL_PASS},
      {true, true, true, true, KEY_VIR_PASS, -1},
      {true, true, true, true, KEY_VOLUMEDOWN, -1},
      {true, true, true, true, KEY_VIR_FAIL, RL_FAIL},
      {true, false, true, false, KEY_VOLUMEUP, -1},
  };
  // The log is not cleared between cases, so both counts run on through the whole table.
  size_t waits = 0, power_solved = 0;
  for (const ButtonCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "pass " << c.pass << " next " << c.next << " fail " << c.fail
                                    << " hidden " << c.hidden << " key " << c.key);
    ui_pass_hidden = c.hidden ? 1 : 0;
    // The wait blocks, so it runs on another thread while this one presses the keys.
    auto wait = std::async(std::launch::async, [&] {
      return ui_handle_button(c.pass ? "通过" : nullptr, c.next ? "下一页" : nullptr,
                              c.fail ? "失败" : nullptr);
    });
    // Looks for this case's own record, the n-th, before pressing. A key sent earlier could be
    // thrown away when the wait empties the queue.
    ASSERT_TRUE(
        linecheck_test::wait_for_record(log, "ui_handle_button: mmitest waite key", ++waits));
    keys.key(c.key, 1);
    // A refused key leaves the wait running: the power key ends it. Only then, so that no key
    // is left over for the next wait (one still on its way when that wait empties the queue
    // would be taken by it).
    if (c.result == -1) keys.key(KEY_POWER, 1);
    EXPECT_EQ(wait.get(), c.result == -1 ? RL_FAIL : c.result);
    // Power ends the wait in the refused cases and where it is the key under test; its log line
    // must not appear for any other key.
    if (c.result == -1 || c.key == KEY_POWER) ++power_solved;
    EXPECT_EQ(htest::count_text(log.records(), "FACTORY", "ui_handle_button: mmitest keyP solved"),
              power_solved);
    // Hiding the pass lasts for one wait: the wait clears the flag, so the next page starts with
    // its pass shown.
    EXPECT_EQ(ui_pass_hidden.load(), 0);
  }
}

TEST_F(Buttons, WaitButtonGivesTheKeyThatEndedIt) {
  htest::InputDevice keys(root, 0, "gpio-keys");
  ui_init();
  ASSERT_TRUE(keys.wait_open());
  htest::LogCapture log;
  // This variant returns the key itself instead of a result code, and only the fail label is
  // given.
  auto wait = std::async(std::launch::async, [] { return ui_wait_button(nullptr, nullptr, "x"); });
  ASSERT_TRUE(linecheck_test::wait_for_record(log, "ui_wait_button: mmitest waite key"));
  keys.key(KEY_VOLUMEUP, 1);  // refused: no next label
  keys.key(KEY_VIR_FAIL, 1);
  EXPECT_EQ(wait.get(), KEY_VIR_FAIL);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "ui_wait_button: mmitest VIR_FAIL solved"));
  // 115 is Linux's code for volume up, so the refused key is logged as well.
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "ui_wait_button: mmitest key=115"));
}

// A worker that ends before its page's wait begins: its verdict is held until the wait has
// emptied the queue, and then ends that wait. Given as a plain key it would be emptied away.
TEST_F(Buttons, AVerdictGivenBeforeTheWaitBeginsEndsThatWait) {
  htest::InputDevice keys(root, 0, "gpio-keys");
  ui_init();
  ASSERT_TRUE(keys.wait_open());
  const linecheck_test::TimeScale real_time{1};  // the verdict's 10 s hold, in real time
  std::atomic<bool> running{true};
  // Read before the worker starts, so the worker can tell a wait that begins later from those
  // already counted.
  const uint64_t before = key_waits_begun();
  std::thread worker([&] { push_verdict_key(1, before, running); });  // a pass
  // Gives the worker time to queue its key too early, which the next check would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(queued_keys().empty());  // held: no wait has begun
  auto wait =
      std::async(std::launch::async, [] { return ui_handle_button("通过", nullptr, "失败"); });
  // Limited in time, so a lost verdict shows up as a wrong result and not as a test that hangs.
  const bool ended = wait.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) keys.key(KEY_POWER, 1);  // the verdict was lost: the operator fails the page
  EXPECT_EQ(wait.get(), RL_PASS);
  // Cleared before the join, so a worker still holding its verdict has a reason to stop.
  running = false;
  worker.join();
}

// Flat areas are compared with these values exactly. Text has blended edges, so for glyphs the
// tests count the pixels of the pure colour and ask for a minimum.
constexpr Rgb kTitleBg{62, 30, 51};
constexpr Rgb kTitleFg{235, 214, 228};
constexpr Rgb kHighlight{201, 143, 182};
constexpr Rgb kScreenBg{33, 16, 28};
constexpr Rgb kWhite{255, 255, 255};

TEST_F(Ui, AMenuPageShowsTitleHighlightRowColoursAndSeparator) {
  start();
  const menu_item items[] = {{0, "- 屏幕:成功", nullptr},
                             {1, "- 触摸屏:失败", nullptr},
                             {2, "- 按键", nullptr},
                             {3, "", nullptr}};
  menu_info menu{"单项测试", 4, 0, 0, 4, 1, 1, items, 1, 0, 11};
  show_menu_page(&menu);
  const htest::Image shown = display.shown_fb0();
  EXPECT_EQ(shown.at(5, 5), kTitleBg);
  // The title bar is 118 rows high, so row 117 is its last.
  EXPECT_EQ(shown.at(5, 117), kTitleBg);
  EXPECT_GT(shown.count(kTitleFg, 0, 0, 360, 118), 100u);  // the title
  // With a single page, the right end of the title bar stays free of text.
  EXPECT_EQ(shown.count(kTitleFg, 600, 0, 720, 118), 0u);  // no page indicator
  EXPECT_EQ(shown.at(719, 118), kHighlight);
  // The highlight includes both its ends: it starts at 118 and still covers 118 + 79 = 197, so the
  // screen background returns at 198.
  EXPECT_EQ(shown.at(719, 197), kHighlight);
  EXPECT_EQ(shown.at(719, 198), kScreenBg);
  // Titles with a pass are green, with a failure red; an empty title is not drawn.
  EXPECT_TRUE(linecheck_test::menu_rows_show(display, {{CL_GREEN, "- 屏幕:成功", true},
                                                       {CL_RED, "- 触摸屏:失败"},
                                                       {CL_TITLE_FG, "- 按键"},
                                                       {CL_TITLE_FG, ""}}));
  // The end of the fourth row: 118 + 316 = 434. The separator is two rows thick, at 436 and 437,
  // with background on either side.
  const int below = 118 + 79 * 4;
  EXPECT_EQ(shown.at(0, below + 1), kScreenBg);
  EXPECT_EQ(shown.at(0, below + 2), kWhite);
  EXPECT_EQ(shown.at(719, below + 3), kWhite);
  EXPECT_EQ(shown.at(0, below + 4), kScreenBg);

  // Two pages make the indicator appear. The highlight moves down one row at the same time, so the
  // redraw also has to clear the old one.
  menu.page_total = 2;
  menu.highlight = 1;
  show_menu_page(&menu);
  const htest::Image second = display.shown_fb0();
  EXPECT_GT(second.count(kTitleFg, 600, 0, 720, 118), 20u);  // "1/2页"
  EXPECT_EQ(second.at(719, 118), kScreenBg);
  // The second row begins at 118 + 79 = 197, the row that was also the last of the first
  // highlight.
  EXPECT_EQ(second.at(719, 197), kHighlight);
  EXPECT_TRUE(linecheck_test::menu_rows_show(
      display,
      {{CL_GREEN, "- 屏幕:成功"},
       {CL_RED, "- 触摸屏:失败", true},
       {CL_TITLE_FG, "- 按键"}}));
}

// The points (x, y) for x from x0 to x1; (x + slope × y, y) for y from y0 to y1.
std::vector<std::pair<int, int>> row_points(int x0, int x1, int y) {
  std::vector<std::pair<int, int>> points;
  for (int x = x0; x <= x1; ++x) points.emplace_back(x, y);
  return points;
}
// A slope of 0 gives a vertical line; 1 moves x along with y and gives a diagonal.
std::vector<std::pair<int, int>> column_points(int x, int y0, int y1, int slope = 0) {
  std::vector<std::pair<int, int>> points;
  for (int y = y0; y <= y1; ++y) points.emplace_back(x + slope * y, y);
  return points;
}

TEST_F(Ui, LinesStepAlongTheLongerAxis) {
  start(100, 80);
  struct Line {
    int x1, y1, x2, y2;
    std::vector<std::pair<int, int>> points;
  };
  constexpr int kMin = std::numeric_limits<int>::min();
  constexpr int kMax = std::numeric_limits<int>::max();
  // Forwards, the start is left out and the end is drawn: 10 to 14 gives 11 to 14. From (5, 30) to
  // (7, 34) y is the longer axis and x is 5 + 2k / 4 in integers: 5, 6, 6, 7. In the line rising
  // from 0 to 79 over the whole int range, the screen's columns sit at the middle, so y is 39 in
  // all of them.
  const Line lines[] = {
      {10, 10, 14, 10, {{11, 10}, {12, 10}, {13, 10}, {14, 10}}},
      {14, 20, 10, 20, {{11, 20}, {12, 20}, {13, 20}}},  // backwards: neither end
      {5, 30, 7, 34, {{5, 31}, {6, 32}, {6, 33}, {7, 34}}},
      {50, 50, 50, 50, {}},
      {98, 78, 104, 78, {{99, 78}}},  // off the screen: dropped
      // Ends as far off the screen as an int goes: the same points where the line crosses it,
      // each step on the screen taken once.
      {kMin, 40, kMax, 40, row_points(0, 99, 40)},
      {kMax, 41, kMin, 41, row_points(0, 99, 41)},
      {10, 20, kMax, 20, row_points(11, 99, 20)},
      {50, kMax, 50, kMin, column_points(50, 0, 79)},
      {kMin, kMin, kMax, kMax, column_points(0, 0, 79, 1)},
      {kMin, 0, kMax, 79, row_points(0, 99, 39)},
      {-5, kMin, -5, kMax, {}},
  };
  for (const Line& l : lines) {
    // Cleared to black for each line, as the count below takes in the whole screen.
    ui_set_color(CL_BLACK);
    gr_fill_screen();
    ui_set_color(CL_WHITE);
    ui_draw_line(l.x1, l.y1, l.x2, l.y2);
    // The comparison reads what is shown, so the drawing has to be flipped first.
    gr_flip();
    const htest::Image shown = display.shown_fb0();
    // The total rules out stray pixels and the loop after it checks each place, so together they
    // fix the exact set of points.
    EXPECT_EQ(shown.count(kWhite, 0, 0, 100, 80), l.points.size()) << l.x1 << "," << l.y1;
    for (const auto& [x, y] : l.points) EXPECT_EQ(shown.at(x, y), kWhite) << x << "," << y;
  }
}

TEST_F(Ui, TextRowsWrapAndTheNextRowIsReturned) {
  start();
  ui_set_color(CL_WHITE);
  // One row used, so the row after it, 3, is returned for the next text.
  EXPECT_EQ(ui_show_text(2, 0, "短"), 3);
  const std::string long_text(60, 'W');
  const int next = ui_show_text(4, 0, long_text.c_str());
  // From row 4, a result of 7 to 9 means the text took three to five rows, which leaves room for
  // differences in glyph width.
  EXPECT_GT(next, 6);
  EXPECT_LT(next, 10);
  // A character wider than the whole row is dropped rather than tried for ever.
  freetype_setsize(1000);
  // At size 1000 each character is wider than the 720 pixels of the row. The call still has to
  // end, and it uses up a single row.
  EXPECT_EQ(ui_show_text(10, 0, "测试"), 11);
  // The same with a letter in front and from column 1: dropping the wide characters does not start
  // a further row.
  EXPECT_EQ(ui_show_text(10, 1, "A测试"), 11);
}

}  // namespace
