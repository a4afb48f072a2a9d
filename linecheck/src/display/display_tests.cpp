// The LCD colour test, the vibrator and backlight test and the LED test: the operator watches
// and decides with pass or fail.
#include <atomic>
#include <thread>

#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/thread_start.h"
#include "core/ui.h"
#include "display/display_nodes.h"
#include "platform/clock.h"

namespace linecheck {

namespace {

// Each test draws its page, drives the hardware and turns the operator's key into the result it
// saves and returns. The LCD and backlight tests play their whole sequence first and ask
// afterwards, whereas the LED test keeps a worker cycling the lamps while the question stands.
// That worker runs as long as led_run is nonzero, so the flag is set before the thread starts and
// cleared before the join.
constexpr int kHalfSecondUs = 500 * 1000;
constexpr int kTenMsUs = 10 * 1000;

struct Led {
  const char* node;
  const char* text;
  int colour;
};

// Lit in this order, starting with blue.
constexpr Led kLeds[] = {
    {kBlueLedNode, "状态指示灯蓝色", CL_BLUE},
    {kRedLedNode, "状态指示灯红色", CL_RED},
    {kGreenLedNode, "状态指示灯绿色", CL_GREEN},
};
constexpr int kLedRow = 6;

std::atomic<int> led_run{0};

// The flag is tested once per lamp, and the write of 0 comes before the next test. A stop
// therefore takes effect only after the current lamp's half second.
void led_thread() {
  platform::usleep(kHalfSecondUs);
  for (unsigned n = 0; led_run != 0; ++n) {
    // Count 4 gives 4 % 3 = 1, the red LED. The count is unsigned, so the index stays within 0 to
    // 2 even after it wraps.
    const Led& led = kLeds[n % 3];
    LedSetValue(led.node, 200);
    ui_set_color(led.colour);
    ui_show_text(kLedRow, 0, led.text);
    gr_flip();
    platform::usleep(kHalfSecondUs);
    LedSetValue(led.node, 0);
    ui_clear_rows(kLedRow, 2);
    gr_flip();
  }
}

// The operator's decision on a watched page: pass or fail, volume-up not taken.
int operator_decision() {
  platform::usleep(kTenMsUs);
  return ui_handle_button("成功", nullptr, "失败");
}

}  // namespace

int test_lcd_start() {
  constexpr unsigned char kColours[][3] = {
      {255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (const auto& c : kColours) {
    ui_fill_screen_rgb(c[0], c[1], c[2]);
    gr_flip();
    platform::usleep(kHalfSecondUs);
  }
  ui_clear_screen();
  ui_show_title("- 屏幕");
  ui_set_color(CL_WHITE);
  const int row = ui_show_text(2, 0, "测试结束!!!");
  ui_set_color(CL_GREEN);
  ui_show_text(row, 0, "是否看到了白黑红绿蓝5种颜色？");
  gr_flip();
  const int ret = operator_decision();
  save_result(ITEM_LCD, ret);
  platform::usleep(kHalfSecondUs);
  return ret;
}

int test_vb_bl_start() {
  const int key_max = max_key_backlight();
  const int lcd_max = max_lcd_backlight();
  FLOG("%s: mmitest key_max=%d, lcd_max=%d\n", key_max, lcd_max);
  ui_clear_screen();
  ui_show_title("- 震动和背光");
  int row = ui_show_text(2, 0, "请观察背光亮度是否变化!");
  row = ui_show_text(row, 0, "震动开始");
  gr_flip();
  enable_vibrator(2500);
  // Each step halves both levels: a maximum of 255 gives 255, 127, 63, 31 and 15. Five half-second
  // steps last as long as the 2500 ms asked of the vibrator.
  for (int k = 0; k < 5; ++k) {
    en_lcd_backlight(lcd_max >> k);
    en_key_backlight(key_max >> k);
    platform::usleep(kHalfSecondUs);
  }
  ui_set_color(CL_GREEN);
  ui_show_text(row, 0, "震动结束");
  gr_flip();
  // Full brightness returns before the question, which would otherwise be read at a sixteenth of
  // the maximum.
  en_lcd_backlight(lcd_max);
  en_key_backlight(0);
  const int ret = operator_decision();
  // One decision covers both items, so a fault in either fails both.
  save_result(ITEM_BACKLIGHT, ret);
  save_result(ITEM_VIBRATOR, ret);
  platform::usleep(kHalfSecondUs);
  return ret;
}

int test_led_start() {
  ui_clear_screen();
  ui_show_title("- LED指示灯");
  ui_set_color(CL_GREEN);
  ui_show_text(2, 0, "请观察LED指示灯是否按照红绿蓝3种颜色顺序显示?");
  gr_flip();
  led_run = 1;
  std::thread worker;
  int ret = RL_FAIL;  // no LED lit without the worker
  if (start_thread(worker, led_thread, __func__, "led_thread")) ret = operator_decision();
  // Cleared before the join, which would otherwise wait forever. A worker that never started is
  // not joinable and is skipped.
  led_run = 0;
  if (worker.joinable()) worker.join();
  save_result(ITEM_LED, ret);
  platform::usleep(kHalfSecondUs);
  return ret;
}

}  // namespace linecheck
