// A fixture for test pages run in process with the real UI core: the fb0 stand-in at
// 720 × 1280 with the fonts, a key device, the program clock at 50 times and the log; the
// results the page saved and the rows it shows. Where a test ends, the UI core is stopped and
// the result sets and configuration tables are emptied, as a new process finds them.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "core/ui.h"
#include "htest/display.h"
#include "htest/handset_root.h"
#include "htest/input_device.h"
#include "htest/log_capture.h"
#include "screen.h"
#include "ui_harness.h"

namespace linecheck_test {

inline constexpr htest::Rgb kPageGreen{0, 255, 0};
inline constexpr htest::Rgb kPageRed{255, 0, 0};

// A text row as a page shows it: a colour index of the UI (CL_GREEN …) and the text, drawn from
// a column (in font sizes).
struct PageLine {
  int colour;
  std::string text;
  int col = 0;
};

// The same at its text row.
struct ShownRow {
  int row;
  int colour;
  std::string text;
  int col = 0;
};

// Succeeds when the shown fb0 screen shows each row exactly: rows that follow each other are
// drawn again as one block (a line's descenders reach the row below) on cleared rows with the
// program's own drawing, presented, and compared band by band with the screen as it was. The
// message names the rows that differ. The screen keeps what was drawn: a row that differed,
// and the descenders of a block's last line in the row below it (check lower rows first where a
// page cleared a row after drawing the one above).
testing::AssertionResult rows_show(const htest::Display& display,
                                   const std::vector<ShownRow>& rows);

// A row of a menu page: the title's colour index, its text and whether the row is highlighted.
struct MenuRow {
  int colour;
  std::string title;
  bool highlighted = false;
};

// Succeeds when menu rows 0, 1, … of the shown page (below the title bar) show exactly these
// rows: they are drawn again as the menu page draws them (the row's background, then its title)
// and compared, but for each row's first pixel row, which the highlight of the row above
// reaches. It changes the screen where a row differs.
testing::AssertionResult menu_rows_show(const htest::Display& display,
                                        const std::vector<MenuRow>& rows);

// Ends a page left waiting by a failed assertion: queues the fail key until the page's test
// function has returned. Declared after the future it watches.
class FailKeyOnExit {
 public:
  explicit FailKeyOnExit(std::future<int>& page) : page_(page) {}
  ~FailKeyOnExit();
  FailKeyOnExit(const FailKeyOnExit&) = delete;
  FailKeyOnExit& operator=(const FailKeyOnExit&) = delete;

 private:
  std::future<int>& page_;
};

class PageTest : public htest::HandsetTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The result of the item in the current result set (0 not tested, 1 pass, 2 fail).
  int result(int item) const;

  bool wait_for(std::string_view text, size_t count = 1) {
    return wait_for_record(log, text, count);
  }
  // Text rows first_row, first_row + 1, … show exactly these lines.
  testing::AssertionResult rows_show(int first_row, const std::vector<PageLine>& lines);
  testing::AssertionResult rows_show(const std::vector<ShownRow>& rows) {
    return linecheck_test::rows_show(display, rows);
  }
  // Pixels of a colour in the band of text row r of the shown screen (for rows whose text is
  // not known: a camera picture, a drawn box).
  size_t in_row(htest::Rgb colour, int r);

  TimeScale scale{50};
  htest::Display display{root};
  htest::InputDevice keys{root, 0, "gpio-keys"};
  htest::LogCapture log;
};

}  // namespace linecheck_test
