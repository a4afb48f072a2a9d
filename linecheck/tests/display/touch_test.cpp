// The touch-panel and multi-touch tests run in process with the real UI core; a touch panel
// device (its axes described by "abs=" lines) plays the operator's fingers.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/families.h"
#include "core/registry.h"
#include "display_family.h"
#include "htest/bounds.h"
#include "htest/input_device.h"
#include "page_test.h"

namespace linecheck {
namespace {

using linecheck_test::eventually;
using linecheck_test::kPageGreen;
using namespace std::chrono_literals;

constexpr htest::Rgb kYellow{255, 255, 0};

struct Point {
  int x, y;  // screen pixels
};

// The panel reports twice the screen's resolution (720 × 1280).
const std::vector<htest::InputAxis> kPositionAxes = {{ABS_MT_POSITION_X, 0, 1440},
                                                     {ABS_MT_POSITION_Y, 0, 2560}};
const std::vector<htest::InputAxis> kSlotAxes = {{ABS_MT_POSITION_X, 0, 1440},
                                                 {ABS_MT_POSITION_Y, 0, 2560},
                                                 {ABS_MT_SLOT, 0, 9},
                                                 {ABS_MT_TRACKING_ID, 0, 65535}};

class TouchFamily : public linecheck_test::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    root.write_file(kConfigPath, "sensor\tTs\tqelv-ts\n");
    ASSERT_EQ(parse_config(), 0);
  }
  // The panel, found by the tests as the second input device.
  void add_panel(const std::vector<htest::InputAxis>& axes) {
    panel.emplace(root, 1, "qelv-ts", axes);
  }
  // Starts a test and waits until its page waits for a key and its worker holds the panel.
  std::future<int> start(int (*test)(), const char* wait) {
    auto page = std::async(std::launch::async, test);
    EXPECT_TRUE(wait_for(wait));
    EXPECT_TRUE(panel->wait_open());
    return page;
  }
  void position(Point p) {
    panel->send(EV_ABS, ABS_MT_POSITION_X, p.x * 2);
    panel->send(EV_ABS, ABS_MT_POSITION_Y, p.y * 2);
  }
  void move(Point p) {
    position(p);
    panel->sync();
  }
  void slot(int n, int tracking_id) {
    panel->send(EV_ABS, ABS_MT_SLOT, n);
    panel->send(EV_ABS, ABS_MT_TRACKING_ID, tracking_id);
  }
  // One protocol A frame with these contacts.
  void frame_a(const std::vector<Point>& contacts) {
    for (Point p : contacts) {
      position(p);
      panel->send(EV_SYN, SYN_MT_REPORT, 0);
    }
    panel->sync();
  }
  bool box_drawn(Point p) {
    return eventually([&] {
      const htest::Rgb c = display.shown_fb0().at(p.x, p.y);
      return c == kYellow || c == kPageGreen;
    });
  }
  std::vector<std::string> cells_log() {
    std::vector<std::string> lines;
    for (const htest::LogRecord& r : log.records()) {
      if (r.text.find("drawed") != std::string::npos) lines.push_back(r.text);
    }
    return lines;
  }
  std::optional<htest::InputDevice> panel;
};

std::string cell(const char* list, int count) {
  return std::string("area_rectangle_check: ") + list +
         " drawed, rect_cnt=" + std::to_string(count);
}

TEST_F(TouchFamily, SweepingBothColumnsAndTheEdgeMiddlesPassesWithoutAKey) {
  add_panel(kPositionAxes);
  auto page = start(test_tp_start, "ui_wait_button: mmitest waite key");
  // Cells 144 × 116 pixels; the first point only starts the stroke.
  std::vector<Point> stroke = {{360, 640}};
  for (int x : {10, 710}) {
    for (int i = 0; i < 11; ++i) stroke.push_back({x, 60 + 116 * i});
  }
  for (int y : {10, 1200}) {
    for (int j = 1; j <= 3; ++j) stroke.push_back({144 * j + 72, y});
  }
  for (Point p : stroke) move(p);
  EXPECT_EQ(page.get(), 1);
  EXPECT_EQ(result(ITEM_TP), 1);
  const std::vector<std::string> cells = cells_log();
  ASSERT_EQ(cells.size(), 28u);
  EXPECT_EQ(cells[0], cell("rect_r1", 1));
  EXPECT_EQ(cells[11], cell("rect_r2", 12));
  EXPECT_EQ(cells[22], cell("rect_c1", 23));
  EXPECT_EQ(cells[27], cell("rect_c2", 28));
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "tp_thread: mmitest tp_width=1440, tp_height=2560"));
  EXPECT_EQ(display.shown_fb0().at(50, 0), kPageGreen);  // the top-left cell's outline
}

struct StrokeCase {
  std::vector<Point> stroke;  // after a first point in the middle
  std::vector<std::string> cells;
};

class Strokes : public TouchFamily, public testing::WithParamInterface<StrokeCase> {};

TEST_P(Strokes, OnlyCellsOnTheScreenCount) {
  add_panel(kPositionAxes);
  auto page = start(test_tp_start, "ui_wait_button: mmitest waite key");
  move({360, 640});
  for (Point p : GetParam().stroke) move(p);
  const Point last = GetParam().stroke.back();
  ASSERT_TRUE(wait_for("tp_handle_event: current loction:(" + std::to_string(last.x) + "," +
                       std::to_string(last.y) + ")"));
  keys.key(KEY_POWER, 1);
  EXPECT_EQ(page.get(), 2);
  EXPECT_EQ(result(ITEM_TP), 2);
  EXPECT_EQ(cells_log(), GetParam().cells);
}

INSTANTIATE_TEST_SUITE_P(TouchPanel, Strokes,
                         testing::Values(
                             // The corners count for the columns only; x = rect_w is the left
                             // column, x = w - rect_w the right one.
                             StrokeCase{
                                 {{5, 5}, {715, 5}, {5, 1275}, {715, 1275}, {144, 640}, {576, 640}},
                                 {cell("rect_r1", 1), cell("rect_r2", 2), cell("rect_r1", 3),
                                  cell("rect_r2", 4), cell("rect_r1", 5), cell("rect_r2", 6)}},
                             // Points off the screen are drawn towards, never counted.
                             StrokeCase{{{-50, -50}, {1500, 2500}, {10, -20}, {800, 60}, {10, 60}},
                                        {cell("rect_r1", 1)}}));

// Reports far beyond the panel's axes, or on a panel whose maxima scale a small report as far:
// the stroke is drawn only where it crosses the screen, no point off the screen counts, and the
// page takes the operator's key as soon as it comes.
struct FarCase {
  const char* name;
  std::vector<htest::InputAxis> axes;
  std::vector<Point> reports;  // raw panel values, each X and Y with its report
  std::string last;            // the last point as the worker logs it
  int row = -1;                // a screen row the strokes cover from `from` to `to`
  int from = 0, to = 0;
};

class FarReports : public TouchFamily, public testing::WithParamInterface<FarCase> {};

TEST_P(FarReports, AreDrawnOnlyWhereTheyCrossTheScreen) {
  const FarCase& c = GetParam();
  add_panel(c.axes);
  auto page = start(test_tp_start, "ui_wait_button: mmitest waite key");
  const linecheck_test::FailKeyOnExit ends(page);
  for (Point p : c.reports) {
    panel->send(EV_ABS, ABS_MT_POSITION_X, p.x);
    panel->send(EV_ABS, ABS_MT_POSITION_Y, p.y);
    panel->sync();
  }
  ASSERT_TRUE(wait_for("tp_handle_event: current loction:" + c.last));
  keys.key(KEY_POWER, 1);
  ASSERT_EQ(page.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(page.get(), 2);
  EXPECT_TRUE(cells_log().empty());
  if (c.row >= 0) {
    const htest::Image shown = display.shown_fb0();
    EXPECT_EQ(shown.count(htest::Rgb{255, 255, 255}, c.from, c.row, c.to + 1, c.row + 1),
              static_cast<size_t>(c.to - c.from + 1));
  }
}

constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();
// 1080 × 1920 panel values: (540, 960) is the middle of the screen, (360, 640).
const std::vector<htest::InputAxis> kFullHdAxes = {{ABS_MT_POSITION_X, 0, 1079},
                                                   {ABS_MT_POSITION_Y, 0, 1919}};

INSTANTIATE_TEST_SUITE_P(
    TouchPanel, FarReports,
    testing::Values(FarCase{"XAtIntMax",
                            kFullHdAxes,
                            {{540, 960}, {kIntMax, 960}},
                            "(1432982600,640)",
                            640,
                            361,
                            719},
                    FarCase{"XFromIntMinToIntMax",
                            kFullHdAxes,
                            {{540, 960}, {kIntMin, 960}, {kIntMax, 960}},
                            "(1432982600,640)",
                            640,
                            0,
                            719},
                    // Maxima of 1: a report of 3,000,000 lies beyond the int range once scaled.
                    FarCase{"MaximaOfOne",
                            {{ABS_MT_POSITION_X, 0, 1}, {ABS_MT_POSITION_Y, 0, 1}},
                            {{1, 1}, {3000000, 1}, {-3000000, 1}},
                            "(-2147483648,1280)"}),
    [](const testing::TestParamInfo<FarCase>& info) { return std::string(info.param.name); });

// The panel's peer hangs up while a touch worker reads it: the worker drops the panel and the
// page waits for the operator, as with a panel that sends nothing.
struct HungUpCase {
  const char* name;
  int (*test)();
  const char* wait;
  const char* worker;
  std::vector<htest::InputAxis> axes;
};

class HungUpPanel : public TouchFamily, public testing::WithParamInterface<HungUpCase> {};

TEST_P(HungUpPanel, IsDroppedAndThePageWaitsForTheOperator) {
  const HungUpCase& c = GetParam();
  add_panel(c.axes);
  auto page = start(c.test, c.wait);
  const linecheck_test::FailKeyOnExit ends(page);
  panel->hang_up();
  const std::string closed = std::string(c.worker) + ": input device fd = ";
  ASSERT_TRUE(eventually([&] { return log.has_containing("FACTORY", closed); }));
  // The worker waits as with a silent panel: it does not look at the dropped panel again and
  // again.
  EXPECT_TRUE(htest::waits_without_spinning([] { std::this_thread::sleep_for(300ms); }));
  if (c.test == test_tp_start) {
    // Its one-second waits run out again, as with a silent panel.
    const std::string timeout = "tp_thread: mmitest [tp_thread]: timeout, 1";
    ASSERT_TRUE(wait_for(timeout, htest::count_text(log.records(), "FACTORY", timeout) + 1));
  }
  keys.key(KEY_POWER, 1);
  EXPECT_EQ(page.get(), 2);
  EXPECT_EQ(result(c.test == test_tp_start ? ITEM_TP : ITEM_MULTITOUCH), 2);
}

INSTANTIATE_TEST_SUITE_P(
    TouchPanel, HungUpPanel,
    testing::Values(HungUpCase{"EdgeTest", test_tp_start, "ui_wait_button: mmitest waite key",
                               "tp_thread", kPositionAxes},
                    HungUpCase{"MultiTouchTypeA", test_multitouch_start,
                               "ui_handle_button: mmitest waite key", "multitouch_thread",
                               kPositionAxes},
                    HungUpCase{"MultiTouchTypeB", test_multitouch_start,
                               "ui_handle_button: mmitest waite key", "multitouch_thread",
                               kSlotAxes}),
    [](const testing::TestParamInfo<HungUpCase>& info) { return std::string(info.param.name); });

struct UnusablePanel {
  int (*test)();
  const char* worker;
  std::vector<htest::InputAxis> axes;
  const char* line;
};

class Unusable : public TouchFamily, public testing::WithParamInterface<UnusablePanel> {};

TEST_P(Unusable, FailsWithoutTheOperator) {
  const UnusablePanel& c = GetParam();
  add_panel(c.axes);
  EXPECT_EQ(c.test(), 2);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", std::string(c.worker) + ": " + c.line));
}

INSTANTIATE_TEST_SUITE_P(
    TouchPanel, Unusable,
    testing::Values(UnusablePanel{test_tp_start,
                                  "tp_thread",
                                  {{ABS_MT_POSITION_X, 0, 0}, {ABS_MT_POSITION_Y, 0, 2560}},
                                  "mmitest can not get absinfo"},
                    UnusablePanel{test_multitouch_start,
                                  "multitouch_thread",
                                  {{ABS_MT_POSITION_X, 0, 0}, {ABS_MT_POSITION_Y, 0, 2560}},
                                  "mmitest can not get absinfo"},
                    UnusablePanel{test_tp_start,
                                  "tp_thread",
                                  {{ABS_MT_POSITION_X, 0, 1440}},
                                  "mmitest can not get absinfo"}));

TEST_F(TouchFamily, TypeBContactsClosingByAThirdPassAndLiftingBothStartsAgain) {
  add_panel(kSlotAxes);
  auto page = start(test_multitouch_start, "ui_handle_button: mmitest waite key");
  ASSERT_TRUE(wait_for("check_driver_type: this is TYPE_B"));
  slot(0, 10);
  position({100, 300});
  slot(1, 11);
  position({100, 1200});
  panel->sync();  // 900 apart
  panel->send(EV_ABS, ABS_MT_SLOT, 1);
  move({100, 1000});  // closer by 200: not a third
  slot(0, -1);
  slot(1, -1);
  panel->sync();
  ASSERT_TRUE(wait_for("multitouch_handle_event_typeB: reless B"));
  // The largest distance starts again: 600 apart, then closer by 300 (but not by 300 of 900).
  slot(0, 12);
  position({100, 300});
  slot(1, 13);
  position({100, 900});
  panel->sync();
  ASSERT_TRUE(box_drawn({100, 900}));
  EXPECT_EQ(display.shown_fb0().at(100, 900), kYellow);
  panel->send(EV_ABS, ABS_MT_SLOT, 1);
  move({100, 600});
  EXPECT_EQ(page.get(), 1);
  EXPECT_EQ(result(ITEM_MULTITOUCH), 1);
  EXPECT_EQ(display.shown_fb0().at(100, 600), kPageGreen);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "multitouch_thread: mmitest: ratio_x = 0.500000  ratio_y = 0.500000"));
}

TEST_F(TouchFamily, TypeAFramesOfThreeContactsAreDataErrors) {
  add_panel(kPositionAxes);
  auto page = start(test_multitouch_start, "ui_handle_button: mmitest waite key");
  ASSERT_TRUE(wait_for("check_driver_type: this is TYPE_A"));
  frame_a({{100, 300}, {100, 1200}, {400, 600}});
  ASSERT_TRUE(wait_for("multitouch_handle_event_typeA: data error !"));
  frame_a({{100, 300}, {100, 1200}});  // 900 apart
  frame_a({{100, 300}, {100, 700}});   // closer by 500: at least half
  EXPECT_EQ(page.get(), 1);
  EXPECT_EQ(result(ITEM_MULTITOUCH), 1);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "distance_step: multi_touch successfull"));
}

// A panel with the screen's own resolution: a report is that many pixels (ratios 1.0), so a
// report near the int range's ends scales to a float no int holds.
const std::vector<htest::InputAxis> kScreenAxes = {{ABS_MT_POSITION_X, 0, 720},
                                                   {ABS_MT_POSITION_Y, 0, 1280}};
const std::vector<htest::InputAxis> kScreenSlotAxes = {{ABS_MT_POSITION_X, 0, 720},
                                                       {ABS_MT_POSITION_Y, 0, 1280},
                                                       {ABS_MT_SLOT, 0, 9},
                                                       {ABS_MT_TRACKING_ID, 0, 65535}};

class ScreenPanel : public TouchFamily {
 protected:
  void report(int x, int y) {
    panel->send(EV_ABS, ABS_MT_POSITION_X, x);
    panel->send(EV_ABS, ABS_MT_POSITION_Y, y);
  }
  void frame(const std::vector<Point>& contacts) {
    for (Point p : contacts) {
      report(p.x, p.y);
      panel->send(EV_SYN, SYN_MT_REPORT, 0);
    }
    panel->sync();
  }
};

TEST_F(ScreenPanel, TypeAReportsBeyondTheIntRangeAreNoReading) {
  add_panel(kScreenAxes);
  auto page = start(test_multitouch_start, "ui_handle_button: mmitest waite key");
  const linecheck_test::FailKeyOnExit ends(page);
  ASSERT_TRUE(wait_for("check_driver_type: this is TYPE_A"));
  // 2^31 - 1 is 2^31 as a float: the first contact's X is no reading (it stays -1).
  frame({{std::numeric_limits<int>::max(), 300}, {100, 1200}});  // 905 apart
  frame({{100, 300}, {100, 1200}});                              // 900
  frame({{100, 300}, {100, 700}});                               // closer by 505: at least half
  EXPECT_EQ(page.get(), 1);
  EXPECT_EQ(result(ITEM_MULTITOUCH), 1);
}

// A panel whose maxima are 1 (a report is 720 or 1280 pixels): reports beyond the panel's own
// range are no reading, even where they scale to pixels an int holds. The contacts only move
// apart, so the page waits for the operator.
TEST_F(ScreenPanel, TypeAReportsBeyondThePanelsRangeAreNoReading) {
  add_panel({{ABS_MT_POSITION_X, 0, 1}, {ABS_MT_POSITION_Y, 0, 1}});
  auto page = start(test_multitouch_start, "ui_handle_button: mmitest waite key");
  const linecheck_test::FailKeyOnExit ends(page);
  ASSERT_TRUE(wait_for("check_driver_type: this is TYPE_A"));
  frame({{0, 1}, {1, 1}});                              // 720 apart
  frame({{2982616, 2982616}, {-2982616, -2982616}});  // X ±2147483520 pixels: no reading
  frame({{1, 1}, {1, 0}});                              // 1280 apart
  frame({{0, 1}, {1, 1}, {1, 0}});
  ASSERT_TRUE(wait_for("multitouch_handle_event_typeA: data error !"));  // all read
  EXPECT_FALSE(log.has_containing("FACTORY", "multi_touch successfull"));
  keys.key(KEY_POWER, 1);
  EXPECT_EQ(page.get(), 2);
  EXPECT_EQ(result(ITEM_MULTITOUCH), 2);
}

// Two contacts that only move apart on a panel of 0..719 × 0..1279, one report of 700,000 among
// them: no reading, so it is neither the largest distance nor passes the test.
TEST_F(ScreenPanel, TypeBReportsBeyondThePanelsRangeAreNoReading) {
  add_panel({{ABS_MT_POSITION_X, 0, 719},
             {ABS_MT_POSITION_Y, 0, 1279},
             {ABS_MT_SLOT, 0, 9},
             {ABS_MT_TRACKING_ID, 0, 65535}});
  auto page = start(test_multitouch_start, "ui_handle_button: mmitest waite key");
  const linecheck_test::FailKeyOnExit ends(page);
  ASSERT_TRUE(wait_for("check_driver_type: this is TYPE_B"));
  slot(0, 10);
  report(100, 300);
  slot(1, 11);
  report(100, 600);
  panel->sync();  // 300 apart
  panel->send(EV_ABS, ABS_MT_SLOT, 0);
  panel->send(EV_ABS, ABS_MT_POSITION_X, 700000);
  panel->sync();
  panel->send(EV_ABS, ABS_MT_POSITION_X, 100);
  panel->send(EV_ABS, ABS_MT_SLOT, 1);
  panel->send(EV_ABS, ABS_MT_POSITION_Y, 700);
  panel->sync();  // 400 apart
  panel->send(EV_ABS, ABS_MT_TRACKING_ID, -1);
  ASSERT_TRUE(wait_for("multitouch_handle_event_typeB: reless B"));  // all read
  keys.key(KEY_POWER, 1);
  EXPECT_EQ(page.get(), 2);
  EXPECT_EQ(result(ITEM_MULTITOUCH), 2);
}

TEST_F(ScreenPanel, TypeBReportsBeyondTheIntRangeAreNoReading) {
  add_panel(kScreenSlotAxes);
  auto page = start(test_multitouch_start, "ui_handle_button: mmitest waite key");
  const linecheck_test::FailKeyOnExit ends(page);
  ASSERT_TRUE(wait_for("check_driver_type: this is TYPE_B"));
  slot(0, 10);
  report(std::numeric_limits<int>::max(), 300);  // no X: the box keeps its x
  slot(1, 11);
  report(100, 1200);
  panel->sync();  // 905 apart
  panel->send(EV_ABS, ABS_MT_SLOT, 0);
  panel->send(EV_ABS, ABS_MT_POSITION_X, 100);
  panel->sync();  // 900
  panel->send(EV_ABS, ABS_MT_SLOT, 1);
  panel->send(EV_ABS, ABS_MT_POSITION_Y, 600);
  panel->sync();  // closer by 600: at least a third
  EXPECT_EQ(page.get(), 1);
  EXPECT_EQ(result(ITEM_MULTITOUCH), 1);
}

}  // namespace
}  // namespace linecheck
