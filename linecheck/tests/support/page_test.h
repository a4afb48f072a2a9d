// A fixture for test pages run in process with the real UI core: the fb0 stand-in at
// 720 × 1280 with the fonts, a key device, the program clock at 50 times and the log.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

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

class PageTest : public htest::HandsetTest {
 protected:
  void SetUp() override {
    install_fonts(root);
    display.make_fb0(720, 1280);
    linecheck::ui_init();
    ASSERT_TRUE(keys.wait_open());
  }
  void TearDown() override { linecheck::ui_exit(); }

  bool wait_for(std::string_view text, size_t count = 1) {
    return wait_for_record(log, text, count);
  }
  // Pixels of a colour in the band of text row r of the shown screen.
  size_t in_row(htest::Rgb colour, int r) {
    const htest::Image shown = display.shown_fb0();
    const int top = linecheck::title_height + linecheck::line_height * (r - 2);
    return shown.count(colour, 0, top, shown.width, top + linecheck::line_height);
  }

  TimeScale scale{50};
  htest::Display display{root};
  htest::InputDevice keys{root, 0, "gpio-keys"};
  htest::LogCapture log;
};

}  // namespace linecheck_test
