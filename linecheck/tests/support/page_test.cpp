/*
 * Checks a page by drawing the expected rows over it with the program's own drawing calls and
 * comparing the screen before and after: a row that was right does not change. This needs the UI
 * running and a page that draws nothing meanwhile. PageTest starts the UI for each test and
 * afterwards stops it and empties the results and configuration; FailKeyOnExit gets a page's
 * thread to finish when a test leaves early.
 */
#include "page_test.h"

#include <algorithm>
#include <chrono>

#include "core/graphics.h"
#include "core/registry.h"
#include "core/ui.h"
#include "process_state.h"

namespace linecheck_test {

// Does nothing where the test has already taken the result with get(), since the future is then no
// longer valid. A page that has returned gets no key either, as the wait comes before the push.
FailKeyOnExit::~FailKeyOnExit() {
  while (page_.valid() &&
         page_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    linecheck::push_virtual_key(2);
  }
}

namespace {

// Text row 2 is the first below the title: with a title height of 100 and a line height of 40, row
// 2 starts at 100 and row 4 at 180.
int row_top(int row) { return linecheck::title_height + linecheck::line_height * (row - 2); }

// True when both pictures have the same pixels in the band of text row `row`.
bool same_band(const htest::Image& a, const htest::Image& b, int row) {
  if (a.width != b.width || a.height != b.height) return false;
  const int top = row_top(row);
  const int bottom = std::min(a.height, top + linecheck::line_height);
  // A row wholly off the picture counts as different, so it cannot pass by comparing nothing.
  if (top < 0 || top >= bottom) return false;
  const size_t stride = static_cast<size_t>(a.width) * 3;
  return std::equal(a.rgb.begin() + top * stride, a.rgb.begin() + bottom * stride,
                    b.rgb.begin() + top * stride);
}

}  // namespace

testing::AssertionResult rows_show(const htest::Display& display,
                                   const std::vector<ShownRow>& rows) {
  // Taken once, before any drawing, so each block is compared with the page's own picture.
  const htest::Image shown = display.shown_fb0();
  std::string differ;
  for (size_t first = 0; first < rows.size();) {
    // Finds the run of consecutive rows from first: rows 3, 4, 5, 8 make the blocks 3 to 5 and 8.
    size_t end = first + 1;
    while (end < rows.size() && rows[end].row == rows[end - 1].row + 1) ++end;
    // The whole block is cleared before its text is drawn; clearing row by row would wipe the
    // descenders of the line above.
    linecheck::ui_clear_rows(rows[first].row, static_cast<int>(end - first));
    for (size_t i = first; i < end; ++i) {
      linecheck::ui_set_color(rows[i].colour);
      linecheck::ui_show_text(rows[i].row, rows[i].col, rows[i].text.c_str());
    }
    linecheck::gr_flip();
    const htest::Image drawn = display.shown_fb0();
    for (size_t i = first; i < end; ++i) {
      if (!same_band(shown, drawn, rows[i].row)) {
        differ += "\n  row " + std::to_string(rows[i].row) + " does not show \"" + rows[i].text +
                  "\" in colour " + std::to_string(rows[i].colour);
      }
    }
    first = end;
  }
  if (differ.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the screen differs:" << differ;
}

testing::AssertionResult menu_rows_show(const htest::Display& display,
                                        const std::vector<MenuRow>& rows) {
  using namespace linecheck;
  const htest::Image shown = display.shown_fb0();
  const auto top = [](size_t i) { return title_height + item_height * static_cast<int>(i); };
  for (size_t i = 0; i < rows.size(); ++i) {
    ui_set_color(rows[i].highlighted ? CL_MENU_HL_BG : CL_SCREEN_BG);
    gr_fill(0, top(i), gr_fb_width(), top(i + 1));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    ui_set_color(rows[i].colour);
    // The list counts from 0 but show_menu_row() is given i + 1. An empty title leaves only the
    // background, which checks that the row is blank.
    if (!rows[i].title.empty()) show_menu_row(static_cast<int>(i) + 1, rows[i].title.c_str());
  }
  gr_flip();
  const htest::Image drawn = display.shown_fb0();
  std::string differ;
  const size_t stride = static_cast<size_t>(shown.width) * 3;
  for (size_t i = 0; i < rows.size(); ++i) {
    const int from = top(i) + 1;
    const int to = std::min(top(i + 1), shown.height);
    // The size and range tests come first, so std::equal never runs on a row below the screen or
    // on pictures of different sizes.
    if (shown.height != drawn.height || shown.width != drawn.width || from >= to ||
        !std::equal(shown.rgb.begin() + from * stride, shown.rgb.begin() + to * stride,
                    drawn.rgb.begin() + from * stride)) {
      differ += "\n  menu row " + std::to_string(i) + " does not show \"" + rows[i].title +
                "\" in colour " + std::to_string(rows[i].colour) +
                (rows[i].highlighted ? ", highlighted" : "");
    }
  }
  if (differ.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the menu differs:" << differ;
}

void PageTest::SetUp() {
  install_fonts(root);
  display.make_fb0(720, 1280);
  linecheck::ui_init();
  // A failure here skips the test body, but TearDown() still runs.
  ASSERT_TRUE(keys.wait_open());
}

void PageTest::TearDown() {
  linecheck::ui_exit();
  reset_results();
  reset_config();
}

int PageTest::result(int item) const { return linecheck::get_result_item(item)->result; }

testing::AssertionResult PageTest::rows_show(int first_row, const std::vector<PageLine>& lines) {
  std::vector<ShownRow> rows;
  for (const PageLine& line : lines) {
    // rows.size() is read before the push, so first_row 5 with three lines gives rows 5, 6 and 7,
    // which are then drawn as one block.
    rows.push_back({first_row + static_cast<int>(rows.size()), line.colour, line.text, line.col});
  }
  return rows_show(rows);
}

size_t PageTest::in_row(htest::Rgb colour, int r) {
  const htest::Image shown = display.shown_fb0();
  const int top = row_top(r);
  return shown.count(colour, 0, top, shown.width, top + linecheck::line_height);
}

}  // namespace linecheck_test
