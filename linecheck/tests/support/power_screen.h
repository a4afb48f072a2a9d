// Text rows of a test page compared with the same text drawn again by the UI core: a row shows
// a text when its pixels equal those of the text drawn alone on a cleared row.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "htest/display.h"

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

}  // namespace linecheck_test
