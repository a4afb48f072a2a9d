// The Wi-Fi test (item 22) and its pre-test.
#include <cstdio>

#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "wifi/wifi_scan.h"

namespace linecheck {

namespace {

// The longest wait for a scan's end before the test fails.
constexpr int kScanWaitSeconds = 60;

// An access point takes a line for bssid and frequency and another for signal and ssid. Drawing
// stops once max_rows is reached, so a long list is cut on screen without affecting the verdict.
void show_access_points(const wifi_ap_t* aps, int count) {
  ui_set_color(CL_YELLOW);
  ui_show_text(3, 1, "bssid  freq  signal  ssid");
  gr_flip();
  static constexpr int kColours[] = {CL_RED, CL_BLUE, CL_GREEN};
  int row = 4;
  for (int i = 0; i < count && row < max_rows; ++i) {
    char line[128];
    ui_set_color(kColours[i % 3]);
    std::snprintf(line, sizeof(line), "%.31s %d", aps[i].bssid, aps[i].frq);
    row = ui_show_text(row, 1, line);
    std::snprintf(line, sizeof(line), "%d %.63s", aps[i].sig, aps[i].ssid);
    row = ui_show_text(row, 1, line);
  }
  gr_flip();
}

}  // namespace

int test_wifi_start() {
  FLOG("%s: enter\n");
  ui_clear_screen();
  ui_show_title("- WIFI无线网络");
  ui_set_color(CL_WHITE);
  ui_show_text(2, 0, "扫描中...");
  gr_flip();
  const int verdict_row = max_rows / 2;
  // Half the columns that fit, less 6: a width of 1080 with font size 30 gives 36 / 2 - 6 = 12. A
  // font size of 0 would divide by zero.
  const int verdict_col = font_size > 0 ? gr_fb_width() / font_size / 2 - 6 : 0;
  int result = RL_FAIL;
  const bool started = eng_wifi_fresh_scan_start() == 0;
  if (started) {
    // A timeout is only logged; the count read below decides, and it is 0 while no scan has stored
    // anything.
    if (!eng_wifi_wait_scan(kScanWaitSeconds)) FLOG("%s: wait for the wifi scan timeout\n");
    FLOG("%s: wifi status = %d, num = %d\n", wifiGetStatus(), eng_wifi_ap_count());
    wifi_ap_t aps[kWifiMaxAps];
    const int count = eng_wifi_aps(aps);
    if (count >= 1) {
      show_access_points(aps, count);
      ui_set_color(CL_WHITE);
      ui_show_text(verdict_row, verdict_col, "测试成功!");
      gr_flip();
      platform::sleep(1);
      result = RL_PASS;
    }
  }
  if (result != RL_PASS) {
    if (started) platform::sleep(1);
    ui_set_color(CL_WHITE);
    ui_show_text(verdict_row, verdict_col, "测试失败!");
    gr_flip();
  }
  // Runs for each outcome, and only after the results were copied to aps, because closing clears
  // the stored list.
  wifiClose();
  save_result(ITEM_WIFI, result);
  platform::usleep(500 * 1000);
  return result;
}

// Starts no scan: it judges the count an earlier one left, so it must run before a close sets that
// to 0. Negative counts fail.
int test_wifi_pretest() {
  const int result = eng_wifi_ap_count() >= 1 ? RL_PASS : RL_FAIL;
  save_result(ITEM_WIFI, result);
  return result;
}

}  // namespace linecheck
