// Text rows of a test page compared with the same text drawn again by the UI core: a row shows
// a text when its pixels equal those of the text drawn alone on a cleared row.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "htest/display.h"
#include "page_test.h"

namespace linecheck_test {

struct ShownRow {
  int row;
  int colour;  // a UI colour index (CL_GREEN …)
  std::string text;
};

// The rows of `expected` that the picture `shown` (a shown fb0 screen, taken after the page was
// drawn) does not show as expected; empty when all match. Each row is cleared and drawn again at
// column 0 on the current screen and presented, so the page's other rows stay as they are.
std::vector<std::string> rows_not_shown(const htest::Display& display, const htest::Image& shown,
                                        const std::vector<ShownRow>& expected);

// A test page of the charger, storage and OTG family: rows checked on the shown screen, and the
// end of a case that waits for the operator.
class PowerPageTest : public PageTest {
 protected:
  std::vector<std::string> not_shown(const std::vector<ShownRow>& rows) {
    return rows_not_shown(display, display.shown_fb0(), rows);
  }
  // The case's button code; when it does not end within 20 s the test fails and the fail key
  // ends the case.
  int verdict(std::future<int>& code);
};

}  // namespace linecheck_test
