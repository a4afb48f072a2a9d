// The Bluetooth test (item 21) and its pre-test.
#include <algorithm>
#include <cstdio>

#include "bluetooth/bt.h"
#include "core/families.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/ui.h"
#include "platform/clock.h"

namespace linecheck {

namespace {

// Shows and saves the outcome of a Bluetooth scan, where one found device is enough to pass.
// test_bt_start claims the engine, runs the scan on its own thread, shows the list and then clears
// it. test_bt_pretest starts no scan and judges the list as it stands, so a scan must have filled
// it before.
constexpr int kDevicesShown = 5;

}  // namespace

int eng_bt_display() {
  bt_device list[kBtMaxDevices];
  const int count = eng_bt_devices(list);
  int row = 4;
  for (int i = 0; i < std::min(count, kDevicesShown); ++i) {
    char address[40];
    std::snprintf(address, sizeof(address), "%.39s", list[i].addr_text);
    ui_set_color(CL_GREEN);
    row = ui_show_text(row, 0, address);
    ui_set_color(CL_WHITE);
    row = ui_show_text(row, 0, list[i].name);
  }
  if (count >= kDevicesShown) row = ui_show_text(row, 0, "... ...");
  ui_set_color(count == 0 ? CL_RED : CL_GREEN);
  ui_show_text(row, 0, count == 0 ? "测试失败!" : "测试成功!");
  gr_flip();
  return count == 0 ? -1 : 0;
}

int test_bt_start() {
  FLOG("%s: enter\n");
  ui_clear_screen();
  ui_show_title("- 蓝牙");
  ui_set_color(CL_WHITE);
  if (!eng_bt_scan_claim()) {
    // A background scan of an automatic run is still going: its result stands.
    ui_show_text(3, 0, "蓝牙正在后台测试,请稍候测试");
    gr_flip();
    // Nothing is saved here, and the list is left to the running scan.
    return RL_NA;
  }
  ui_show_text(2, 0, "扫描中...");
  gr_flip();
  eng_bt_scan_run();
  bt_device list[kBtMaxDevices];
  // Logs the devices before the list is cleared below.
  eng_bt_get_discovery_result(eng_bt_devices(list));
  // The result is taken from the list, so a scan that timed out still passes if it found a device.
  const int result = eng_bt_display() == 0 ? RL_PASS : RL_FAIL;
  eng_bt_clear_list();
  platform::sleep(1);
  save_result(ITEM_BT, result);
  platform::usleep(500 * 1000);
  return result;
}

int test_bt_pretest() {
  bt_device list[kBtMaxDevices];
  const int result = eng_bt_devices(list) >= 1 ? RL_PASS : RL_FAIL;
  save_result(ITEM_BT, result);
  return result;
}

}  // namespace linecheck
