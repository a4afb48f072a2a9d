/*
 * Checks text rows by drawing them again and comparing pixels, and collects the code of a case
 * that waits for the operator. The picture to be judged must be taken before the comparison
 * starts, because each redraw replaces a row on the live screen.
 */
#include "power_screen.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <algorithm>

#include "core/graphics.h"
#include "core/ui.h"

namespace linecheck_test {

namespace {

bool same_band(const htest::Image& a, const htest::Image& b, int row) {
  if (a.width != b.width || a.height != b.height) return false;
  // Row 2 is the first line below the title. A band cut by the lower edge is compared as far as it
  // reaches; one wholly outside the picture counts as not shown.
  const int top = linecheck::title_height + linecheck::line_height * (row - 2);
  const int bottom = std::min(a.height, top + linecheck::line_height);
  if (top < 0 || top >= bottom) return false;
  const size_t stride = static_cast<size_t>(a.width) * 3;
  return std::equal(a.rgb.begin() + top * stride, a.rgb.begin() + bottom * stride,
                    b.rgb.begin() + top * stride);
}

}  // namespace

std::vector<std::string> rows_not_shown(const htest::Display& display, const htest::Image& shown,
                                        const std::vector<ShownRow>& expected) {
  std::vector<std::string> missing;
  for (const ShownRow& want : expected) {
    linecheck::ui_clear_rows(want.row, 1);
    linecheck::ui_set_color(want.colour);
    linecheck::ui_show_text(want.row, 0, want.text.c_str());
    linecheck::gr_flip();
    // The redraw has to be flipped first, since the comparison reads the shown screen and not the
    // drawing buffer.
    if (!same_band(shown, display.shown_fb0(), want.row)) {
      missing.push_back(std::to_string(want.row) + " " + want.text);
    }
  }
  return missing;
}

int PowerPageTest::verdict(std::future<int>& code) {
  if (code.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the case did not end";
    keys.press(KEY_POWER);
  }
  return code.get();
}

}  // namespace linecheck_test
