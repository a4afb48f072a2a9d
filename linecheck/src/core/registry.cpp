/*
 * Runs the menus, the automatic test runs and the two sets of results. Menu lists are cut from
 * constant tables by the configuration's support flags, and one shared menu_info points at the
 * list on show. A verdict given to save_result goes into the set that pcba_phone selects and stays
 * in memory until write_bin works out the overall byte and writes that set to its file, so the
 * mode must be right before either call. The configuration has to be read first, then the result
 * files made and read and the lists built, before a menu is set.
 */
#include "core/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/families.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/thread_start.h"
#include "info/info.h"
#include "modem/modem.h"
#include "platform/clock.h"
#include "platform/handset_root.h"

namespace linecheck {

result_record pcba_results[kResultRecords];
result_record phone_results[kResultRecords];
unsigned char pcba_phone = 0;
std::mutex result_lock;
menu_info mmi_menu{};

namespace {

// The longest list that can be built from the single-test and automatic tables. Both have exactly
// 30 rows, so a longer table needs a larger value here, or fill_list and automatic_run drop the
// rows beyond it.
constexpr int kListMax = 30;

// The all-items table: rows 0 … 31, then the spot-check rows 32 … 40.
result_item all_items[] = {
    {ITEM_LCD, "- 屏幕", test_lcd_start, {}},
    {ITEM_TP, "- 触摸屏", test_tp_start, {}},
    {ITEM_MULTITOUCH, "- 多点触摸", test_multitouch_start, {}},
    {ITEM_VIBRATOR, "- 震动", test_vb_bl_start, {}},
    {ITEM_BACKLIGHT, "- 背光", test_vb_bl_start, {}},
    {ITEM_FLASHLIGHT, "- 手电筒测试", test_flashlight_start, {}},
    {ITEM_LED, "- LED指示灯", test_led_start, {}},
    {ITEM_KEY, "- 按键", test_key_start, {}},
    {ITEM_FCAMERA, "- 前置摄像头", test_fcamera_start, {}},
    {ITEM_FACAMERA, "- 前置辅摄像头", test_facamera_start, {}},
    {ITEM_BCAMERA, "- 后置摄像头", test_bcamera_start, {}},
    {ITEM_ACAMERA, "- 后置辅摄像头", test_acamera_start, {}},
    {ITEM_FLASH, "- 闪光灯", test_bcamera_start, {}},
    {ITEM_MAINLOOPBACK, "- 回环主路测试", test_mainloopback_start, {}},
    {ITEM_ASSISLOOPBACK, "- 回环辅路测试", test_assisloopback_start, {}},
    {ITEM_RECEIVER, "- 听筒", test_receiver_start, {}},
    {ITEM_CHARGE, "- 充电", test_charge_start, {}},
    {ITEM_SDCARD, "- 存储卡", test_sdcard_start, {}},
    {ITEM_EMMC, "- FLASH", test_emmc_start, {}},
    {ITEM_SIM, "- SIM卡", test_sim_start, {}},
    {ITEM_RTC, "- 实时时钟", test_rtc_start, {}},
    {ITEM_HEADSET, "- 耳机", test_headset_start, {}},
    {ITEM_FM, "- 收音机", test_fm_start, {}},
    {ITEM_LSENSOR, "- 光距离传感器", test_lsensor_start, {}},
    {ITEM_GSENSOR, "- 陀螺仪传感器", test_gsensor_start, {}},
    {ITEM_ASENSOR, "- 加速度传感器", test_asensor_start, {}},
    {ITEM_MSENSOR, "- 磁传感器", test_msensor_start, {}},
    {ITEM_PSENSOR, "- 压力传感器", test_psensor_start, {}},
    {ITEM_BT, "- 蓝牙", test_bt_start, {}},
    {ITEM_WIFI, "- WIFI无线网络", test_wifi_start, {}},
    {ITEM_GPS, "- GPS定位", test_gps_start, {}},
    {ITEM_SOUNDTRIGGER, "- 语音唤醒", test_soundtrigger_start, {}},
    {ITEM_FINGERPRINT, "- 指纹传感器", test_fingersor_start, {}},
    {ITEM_TEL, "- 电话测试", test_tel_start, {}},
    {ITEM_OTG, "- OTG测试", test_otg_start, {}},
    {ITEM_NFC, "- NFC测试", test_nfc_start, {}},
    {ITEM_CALI_ASENSOR, "- 加速度传感器校准", cali_asensor_start, {}},
    {ITEM_CALI_GSENSOR, "- 陀螺仪校准", cali_gsensor_start, {}},
    {ITEM_CALI_MSENSOR, "- 磁传感器校准", cali_msensor_start, {}},
    {ITEM_CALI_PROSENSOR, "- 距离传感器手动校准", cali_prosensor_start, {}},
    {ITEM_CALI_PROSENSOR, "- 距离传感器自动校准", cali_auto_prosensor_start, {}},
};
// updata_test_result splits this table by row number, at 32, so a row added above that point moves
// the spot-check rows. The count check notices an added or removed row, but not a changed order.
static_assert(std::size(all_items) == 41);

// Source of both the phone list and the board list. The screen must stay in row 0, because the
// board list is made by starting at row 1. The joint vibration and backlight row carries
// ITEM_VIBRATOR, so that item's flag alone decides whether it is shown.
constexpr menu_item single_test_table[] = {
    {ITEM_LCD, "- 屏幕", test_lcd_start},
    {ITEM_TP, "- 触摸屏", test_tp_start},
    {ITEM_MULTITOUCH, "- 多点触摸", test_multitouch_start},
    {ITEM_VIBRATOR, "- 震动和背光", test_vb_bl_start},
    {ITEM_LED, "- LED指示灯", test_led_start},
    {ITEM_KEY, "- 按键", test_key_start},
    {ITEM_FCAMERA, "- 前置摄像头", test_fcamera_start},
    {ITEM_FACAMERA, "- 前置辅摄像头", test_facamera_start},
    {ITEM_BCAMERA, "- 后置摄像头", test_bcamera_start},
    {ITEM_ACAMERA, "- 后置辅摄像头", test_acamera_start},
    {ITEM_MAINLOOPBACK, "- 回环主路测试", test_mainloopback_start},
    {ITEM_ASSISLOOPBACK, "- 回环辅路测试", test_assisloopback_start},
    {ITEM_RECEIVER, "- 听筒", test_receiver_start},
    {ITEM_CHARGE, "- 充电", test_charge_start},
    {ITEM_SDCARD, "- 存储卡", test_sdcard_start},
    {ITEM_EMMC, "- FLASH", test_emmc_start},
    {ITEM_SIM, "- SIM卡", test_sim_start},
    {ITEM_RTC, "- 实时时钟", test_rtc_start},
    {ITEM_HEADSET, "- 耳机", test_headset_start},
    {ITEM_FM, "- 收音机", test_fm_start},
    {ITEM_LSENSOR, "- 光距离传感器", test_lsensor_start},
    {ITEM_GSENSOR, "- 陀螺仪传感器", test_gsensor_start},
    {ITEM_ASENSOR, "- 加速度传感器", test_asensor_start},
    {ITEM_MSENSOR, "- 磁传感器", test_msensor_start},
    {ITEM_PSENSOR, "- 压力传感器", test_psensor_start},
    {ITEM_BT, "- 蓝牙", test_bt_start},
    {ITEM_WIFI, "- WIFI无线网络", test_wifi_start},
    {ITEM_GPS, "- GPS定位", test_gps_start},
    {ITEM_FLASHLIGHT, "- 手电筒测试", test_flashlight_start},
    {ITEM_SOUNDTRIGGER, "- 语音唤醒", test_soundtrigger_start},
};
static_assert(std::size(single_test_table) == 30);

// Besides filling the spot-check menu, this table is what is_suggest_item searches. Adding a row
// here therefore also takes that item out of the overall result in write_bin and makes save_result
// copy its verdict to the board set.
constexpr menu_item suggest_table[] = {
    {ITEM_TEL, "- 电话测试", test_tel_start},
    {ITEM_OTG, "- OTG测试", test_otg_start},
    {ITEM_NFC, "- NFC测试", test_nfc_start},
    {ITEM_CALI_ASENSOR, "- 加速度传感器校准", cali_asensor_start},
    {ITEM_CALI_GSENSOR, "- 陀螺仪校准", cali_gsensor_start},
    {ITEM_CALI_MSENSOR, "- 磁传感器校准", cali_msensor_start},
    {ITEM_CALI_PROSENSOR, "- 距离传感器手动校准", cali_prosensor_start},
    {ITEM_CALI_PROSENSOR, "- 距离传感器自动校准", cali_auto_prosensor_start},
    {ITEM_FINGERPRINT, "- 指纹传感器", test_fingersor_start},
};

// The order of the automatic runs; the board run starts at row 1, so the screen must stay first.
// The items of pretest_table are listed too: the main pass skips them, but the retest of failed
// items finds them here. The joint vibration and backlight row carries ITEM_BACKLIGHT here, so
// that item's flag and result decide about it.
constexpr menu_item auto_test_table[] = {
    {ITEM_LCD, "- 屏幕", test_lcd_start},
    {ITEM_TP, "- 触摸屏", test_tp_start},
    {ITEM_MULTITOUCH, "- 多点触摸", test_multitouch_start},
    {ITEM_BACKLIGHT, "- 震动和背光", test_vb_bl_start},
    {ITEM_LED, "- LED指示灯", test_led_start},
    {ITEM_KEY, "- 按键", test_key_start},
    {ITEM_FCAMERA, "- 前置摄像头", test_fcamera_start},
    {ITEM_FACAMERA, "- 前置辅摄像头", test_facamera_start},
    {ITEM_BCAMERA, "- 后置摄像头", test_bcamera_start},
    {ITEM_ACAMERA, "- 后置辅摄像头", test_acamera_start},
    {ITEM_MAINLOOPBACK, "- 回环主路测试", test_mainloopback_start},
    {ITEM_ASSISLOOPBACK, "- 回环辅路测试", test_assisloopback_start},
    {ITEM_RECEIVER, "- 听筒", test_receiver_start},
    {ITEM_CHARGE, "- 充电", test_charge_start},
    {ITEM_SDCARD, "- 存储卡", test_sdcard_start},
    {ITEM_SIM, "- SIM卡", test_sim_start},
    {ITEM_HEADSET, "- 耳机", test_headset_start},
    {ITEM_FM, "- 收音机", test_fm_start},
    {ITEM_CALI_GSENSOR, "- 陀螺仪校准", cali_gsensor_start},
    {ITEM_CALI_ASENSOR, "- 加速度传感器校准", cali_asensor_start},
    {ITEM_CALI_PROSENSOR, "- 距离传感器自动校准", cali_auto_prosensor_start},
    {ITEM_LSENSOR, "- 光距离传感器", test_lsensor_start},
    {ITEM_GSENSOR, "- 陀螺仪传感器", test_gsensor_start},
    {ITEM_ASENSOR, "- 加速度传感器", test_asensor_start},
    {ITEM_MSENSOR, "- 磁传感器", test_msensor_start},
    {ITEM_PSENSOR, "- 压力传感器", test_psensor_start},
    {ITEM_BT, "- 蓝牙", test_bt_start},
    {ITEM_WIFI, "- WIFI无线网络", test_wifi_start},
    {ITEM_GPS, "- GPS定位", test_gps_start},
    {ITEM_FLASHLIGHT, "- 手电筒测试", test_flashlight_start},
};
static_assert(std::size(auto_test_table) == 30);

// Items that an automatic run does not stop at. Their short checks run together at the end, on the
// page of show_multi_test_result, and report success by returning RL_PASS.
constexpr menu_item pretest_table[] = {
    {ITEM_SDCARD, "- 存储卡", test_sdcard_pretest},   {ITEM_SIM, "- SIM卡", test_sim_pretest},
    {ITEM_WIFI, "- WIFI无线网络", test_wifi_pretest}, {ITEM_BT, "- 蓝牙", test_bt_pretest},
    {ITEM_GPS, "- GPS定位", test_gps_pretest},
};

constexpr menu_item root_menu[] = {
    {0, "- PCBA自动测试", PCBA_auto_all_test},
    {0, "- 整机自动测试", auto_all_test},
    {0, "- PCBA单项测试", show_pcba_test_menu},
    {0, "- 整机单项测试", show_phone_test_menu},
    {0, "- 建议抽测项", show_suggestion_test_menu},
    {0, "- 手机信息", show_phone_info_menu},
    {0, "- PCBA测试结果", show_pcba_test_result},
    {0, "- 整机测试结果", show_phone_test_result},
    {0, "- 抽测项结果", show_suggestion_test_result},
    {0, "< 重启", phone_reboot},
    {0, "< 恢复出厂设置", phone_shutdown},
    {0, nullptr, nullptr},
};

constexpr menu_item phone_info_menu[] = {
    {0, "- RF CALI测试", test_cali_info},
    {0, "- 软件版本信息", test_version_show},
    {0, "- 手机信息测试", test_phone_info_show},
    {0, nullptr, nullptr},
};

// Lists built from the configuration, each ending with a row without a function.
menu_item pcba_list[kListMax + 1];
menu_item phone_list[kListMax + 1];
menu_item suggest_list[std::size(suggest_table) + 1];
// Shared by the three result menus, so it holds the rows of the page that updata_test_result built
// last.
menu_item result_list[std::size(all_items) + 1];

// Any mode other than 1 selects the whole-phone set.
result_record* current_set() { return pcba_phone == 1 ? pcba_results : phone_results; }

std::string path_of(const char* device_path) { return platform::handset_path(device_path); }

// Copies the supported rows of table[first, end) to list without gaps and in table order: if rows
// 0 and 2 are supported and row 1 is not, they become entries 0 and 1. The list needs room for
// capacity + 1 rows, since the closing row without a function comes on top; count_rows relies on
// that row to stop.
void fill_list(menu_item* list, size_t capacity, const menu_item* table, size_t first, size_t end,
               const char* format) {
  size_t n = 0;
  for (size_t i = first; i < end && n < capacity; ++i) {
    if (!is_item_supported(table[i].id)) continue;
    list[n] = table[i];
    factory_log(format, "config_supported_item", static_cast<int>(n), table[i].title);
    ++n;
  }
  list[n] = menu_item{0, nullptr, nullptr};
}

int count_rows(const menu_item* items) {
  int n = 0;
  while (items[n].func != nullptr) ++n;
  return n;
}

// Creates one result file when it does not exist yet.
bool create_result_file(const char* device_path, unsigned char kind, bool screen_supported) {
  const std::string path = path_of(device_path);
  // An existing file is left alone, so results survive a restart and its supported flags stay
  // those of the day it was made, even if the configuration has changed since.
  if (access(path.c_str(), F_OK) == 0) return true;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) {
    if (kind == 1) {
      FLOG("%s: mmitest,create %s failed.[%d][%s][%d]\n", path.c_str(), errno, std::strerror(errno),
           __LINE__);
    } else {
      FLOG("%s: mmitest create %s failed.[%d][%s][%d]\n", path.c_str(), errno, std::strerror(errno),
           __LINE__);
    }
    return false;
  }
  // The mode given to open is reduced by the process's umask (0664 becomes 0644 under 022); fchmod
  // sets the exact bits.
  fchmod(fd, 0664);
  result_record set[kResultRecords];
  for (int n = 0; n < kResultRecords; ++n) {
    // Every record starts as not tested, including the overall one in record 63.
    set[n] = result_record{kind, static_cast<unsigned char>(n), case_entries[n].supported, 0};
  }
  // Record 0 is the screen. The board file is made with it switched off, so an untested screen
  // cannot hold back the board's overall pass.
  if (!screen_supported) set[0].supported = 0;
  const ssize_t len = write(fd, set, sizeof(set));
  fsync(fd);
  close(fd);
  if (len != static_cast<ssize_t>(sizeof(set))) {
    if (kind == 1) {
      FLOG("%s: mmitest %s write_len = %d.[%d][%s][%d]\n", path.c_str(), static_cast<int>(len),
           errno, std::strerror(errno), __LINE__);
    } else {
      FLOG("%s: mmitest write %s failed! write_len = %d.[%d][%s][%d]\n", path.c_str(),
           static_cast<int>(len), errno, std::strerror(errno), __LINE__);
    }
    return false;
  }
  return true;
}

// Writes both sets to their files, each under its own mode; the mode is restored.
void write_both() {
  const unsigned char mode = pcba_phone;
  // write_bin picks the set by the mode and not by its path, so without these switches one set
  // would end up in both files.
  pcba_phone = 0;
  write_bin(kPhoneResultPath);
  pcba_phone = 1;
  write_bin(kPcbaResultPath);
  pcba_phone = mode;
}

// The loop of a submenu: pages, keys and the rows' functions until the menu is left.
void menu_loop(const char* name, int id, void (*after_run)()) {
  set_menu(&mmi_menu, id);
  for (;;) {
    show_menu_page(&mmi_menu);
    const int key = wait_key_event();
    factory_log("%s: the pressed key = %d\n", name, key);
    const int row = menu_change(&mmi_menu, device_handle_key(key));
    // -2 means that the menu is left. Other negative values only moved the highlight or did
    // nothing, so the page is drawn again.
    if (row == -2) break;
    if (row < 0 || row >= mmi_menu.item_total) continue;
    // Drawn once more before the function starts, so that the page shows the chosen row.
    show_menu_page(&mmi_menu);
    const menu_item& item = mmi_menu.items[row];
    factory_log("%s: enter function:%s\n", name, item.title);
    item.func();
    // Keys pressed during the test and not read by it would otherwise be taken as menu choices.
    flush_key_queue();
    if (after_run != nullptr) after_run();
  }
  factory_log("%s: back to father Menu\n", name);
  // set_menu stored the calling menu as the parent on entry. Going back through it also restores
  // the root menu's highlight.
  set_menu(&mmi_menu, mmi_menu.parent_id);
}

// A background thread of each kind runs at most once at a time.
std::atomic<bool> gps_open_running{false};
std::atomic<bool> bt_wifi_running{false};

// Runs body on a detached thread unless the last run of the same kind is still going. The thread
// keeps a reference to running, which must therefore outlive it; both flags are globals.
void start_background(std::atomic<bool>& running, void (*body)(), const char* name) {
  // exchange sets the flag and returns its old value in one step, so two callers cannot both see
  // false and start the work twice.
  if (running.exchange(true)) {
    FLOG("%s: mmitest %s still running, not started again\n", name);
    return;
  }
  // The run goes on without a thread that cannot start (logged); its pre-test judges that.
  if (!start_detached(
          [&running, body] {
            body();
            running = false;
          },
          "start_background", name)) {
    // Without this a failed start would leave the flag set, and this kind of work would be refused
    // until the program ends.
    running = false;
  }
}

// The body of both automatic runs. It starts the radio work in the background, goes through the
// supported items one by one, shows the pre-test page, offers one retest of the failed items and
// writes the set to path. mode and path must belong together, because write_bin chooses the set by
// the mode.
int automatic_run(unsigned char mode, size_t first_row, const char* path, const char* do_format,
                  const char* name) {
  // Started before the first item, so that GPS, Bluetooth and Wi-Fi work while the operator does
  // the other tests; their results are looked at only on the pre-test page.
  start_background(gps_open_running, test_gps_open, "test_gps_open");
  start_background(bt_wifi_running, eng_bt_wifi_start, "eng_bt_wifi_start");
  // Set before any item runs, as save_result files each verdict by it.
  pcba_phone = mode;
  menu_item run[kListMax];
  int count = 0;
  for (size_t i = first_row; i < std::size(auto_test_table) && count < kListMax; ++i) {
    if (!is_item_supported(auto_test_table[i].id)) continue;
    run[count] = auto_test_table[i];
    factory_log("%s: mmitest pmenu[%d].title=%s\n", name, count, run[count].title);
    ++count;
  }
  const auto pretest = [](int id) {
    for (const menu_item& p : pretest_table) {
      if (p.id == id) return true;
    }
    return false;
  };
  for (int i = 0; i < count; ++i) {
    if (pretest(run[i].id)) {
      factory_log("%s: mmitest break, id=%d\n", name, run[i].id);
      continue;
    }
    factory_log(do_format, name, run[i].id);
    const time_t start = platform::time(nullptr);
    const int code = run[i].func();
    gr_color(0, 0, 0, 255);
    gr_fill_screen();
    factory_log("%s: mmitest select menu = <%s> consume time = %d\n", name, run[i].title,
                static_cast<int>(platform::time(nullptr) - start));
    // These two codes end the whole run and not just the item. What has been tested so far is
    // saved, and the pre-test page and the retest are left out.
    if (code == RL_NEXT_PAGE || code == RL_VOLUMEUP) {
      write_bin(path);
      return 0;
    }
  }
  show_multi_test_result();
  // GPS and Wi-Fi are closed only now, after the pre-test page has run their checks.
  gpsClose();
  wifiClose();
  if (ui_handle_button(nullptr, "重测失败项", "返回") == RL_NEXT_PAGE) {
    factory_log("%s: mmitest retest fail cases!\n", name);
    for (int i = 0; i < count; ++i) {
      // Only items recorded as failed are repeated; untested ones (0) are not. A failed pre-test
      // item is repeated with its full test function, since run was copied from auto_test_table.
      if (get_result_state(run[i].id) != 2) continue;
      const int code = run[i].func();
      if (code == RL_NEXT_PAGE || code == RL_VOLUMEUP) break;
    }
  }
  write_bin(path);
  return 0;
}

}  // namespace

// Changes memory only; the file follows with the next write_bin. Ids outside 0 to 63 and results
// other than 1 or 2 are ignored, so an item cannot be set back to untested here.
void save_result(int id, int result) {
  if (id < 0 || id >= kResultRecords || (result != 1 && result != 2)) return;
  current_set()[id].result = static_cast<unsigned char>(result);
  // A spot-check verdict counts for the device in either mode, so the board set receives it even
  // when the whole-phone set is current. This is why the spot-check menu writes both files.
  if (is_suggest_item(id)) pcba_results[id].result = static_cast<unsigned char>(result);
}

// Returns a pointer into the live set and not a copy: later verdicts show through it, and a later
// change of mode does not move it to the other set.
const result_record* get_result_item(int id) {
  if (id < 0 || id >= kResultRecords) return nullptr;
  return &current_set()[id];
}

int get_result_state(int id) {
  const result_record* r = get_result_item(id);
  return r != nullptr ? r->result : 0;
}

// Asks the configuration as it is now, whereas write_bin goes by the flags stored in the result
// file; the two can differ once the configuration changes.
int is_item_supported(int id) {
  if (id < 0 || id >= kCaseEntryMax) return 0;
  return case_entries[id].supported;
}

int is_suggest_item(int id) {
  for (const menu_item& item : suggest_table) {
    if (item.id == id) return 1;
  }
  return 0;
}

// Makes the two result files if they are missing. The folder itself must exist already: chmod
// fails without it, and then neither file is made. parse_config has to come first, because new
// records copy their supported flags from the configuration.
void test_result_mkdir() {
  // No write for others: any program could otherwise record a pass.
  if (chmod(path_of("/productinfo").c_str(), 0775) != 0) {
    FLOG("%s: mmitest chmod /productinfo failed.[%d][%s][%d]\n", errno, std::strerror(errno),
         __LINE__);
    return;
  }
  if (!create_result_file(kPcbaResultPath, 1, false)) return;
  create_result_file(kPhoneResultPath, 0, case_entries[0].supported != 0);
}

// Loads both sets from their files, whatever the mode, replacing verdicts that were not yet
// written. If the phone file cannot be opened, neither set is touched; if only the board file
// cannot, the phone set is still loaded.
void read_bin() {
  const std::string phone = path_of(kPhoneResultPath);
  const int phone_fd = open(phone.c_str(), O_RDWR | O_CLOEXEC);
  if (phone_fd < 0) {
    FLOG("%s: mmitest open %s failed[%d][%s][%d]\n", phone.c_str(), errno, std::strerror(errno),
         __LINE__);
    return;
  }
  std::lock_guard lock(result_lock);
  // Reads straight into the array, so a file shorter than 256 bytes (64 records of 4) leaves the
  // remaining records as they were.
  ssize_t len = read(phone_fd, phone_results, sizeof(phone_results));
  if (len < 0) {
    FLOG("%s: read %s failed,len = %d[%d][%s][%d]\n", phone.c_str(), static_cast<int>(len), errno,
         std::strerror(errno), __LINE__);
  }
  const std::string pcba = path_of(kPcbaResultPath);
  const int pcba_fd = open(pcba.c_str(), O_RDWR | O_CLOEXEC);
  if (pcba_fd < 0) {
    FLOG("%s: mmitest open %s failed.[%d][%s][%d]\n", phone.c_str(), errno, std::strerror(errno),
         __LINE__);
  } else {
    len = read(pcba_fd, pcba_results, sizeof(pcba_results));
    if (len < 0) {
      FLOG("%s: read %s failed, len = %d[%d][%s][%d]\n", pcba.c_str(), static_cast<int>(len), errno,
           std::strerror(errno), __LINE__);
    }
    close(pcba_fd);
  }
  close(phone_fd);
}

void write_bin(const char* device_path) {
  const std::string path = path_of(device_path);
  // There is no O_CREAT: the file must have been made by test_result_mkdir, otherwise the set
  // stays in memory only.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    FLOG("%s: mmitest open %s failed.[%d][%s][%d]\n", path.c_str(), errno, std::strerror(errno),
         __LINE__);
    return;
  }
  std::lock_guard lock(result_lock);
  result_record* set = current_set();
  int counted = 0;
  int passed = 0;
  bool failed = false;
  // Works out the overall result from records 0 to 62, leaving out unsupported and spot-check
  // items. One failure settles it as 2. With three counted items at 1, 1 and 0, only two of three
  // have passed, so record 63 keeps its old value; at 1, 1 and 1 it becomes 1.
  for (int i = 0; i < kResultRecords - 1; ++i) {
    if (set[i].supported != 1 || is_suggest_item(set[i].id)) continue;
    ++counted;
    if (set[i].result == 2) {
      set[kResultRecords - 1].result = 2;
      failed = true;
      break;
    }
    if (set[i].result == 1) ++passed;
  }
  // A set with nothing counted keeps its overall byte: it has passed nothing.
  if (!failed && counted > 0 && passed == counted) set[kResultRecords - 1].result = 1;
  // The whole set is written from offset 0, so the file keeps its fixed size and record n stays at
  // byte 4 * n.
  const ssize_t len = pwrite(fd, set, sizeof(pcba_results), 0);
  if (len != static_cast<ssize_t>(sizeof(pcba_results))) {
    FLOG("%s: write %s failed,len = %d[%d][%s][%d]\n", path.c_str(), static_cast<int>(len), errno,
         std::strerror(errno), __LINE__);
  }
  fsync(fd);
  close(fd);
  FLOG("%s: %s pcba_phone = %d,len = %d\n", path.c_str(), pcba_phone, static_cast<int>(len));
}

void config_supported_item() {
  FLOG("%s: config supported test items\n");
  fill_list(phone_list, kListMax, single_test_table, 0, std::size(single_test_table),
            "%s: phone test supported: [%d]:%s\n");
  // Starts at row 1 to leave the screen out of the board's list.
  fill_list(pcba_list, kListMax, single_test_table, 1, std::size(single_test_table),
            "%s: PCBA test supported: [%d]:%s\n");
  fill_list(suggest_list, std::size(suggest_table), suggest_table, 0, std::size(suggest_table),
            "%s: suggest test supported: [%d]:%s\n");
}

// Points menu at the list with this id, on its first page. The list must be built beforehand,
// since its rows are counted here once. An unknown id is only logged, and the menu stays as it
// was.
void set_menu(menu_info* menu, int id) {
  FLOG("%s: set menu function\n");
  struct MenuDef {
    int id;
    const char* name;
    const char* title;
    const menu_item* items;
  };
  const MenuDef menus[] = {
      {1, "ROOT_MENU", " Talvessa工厂测试模式", root_menu},
      {11, "PCBA_TEST_MENU", "- PCBA单项测试", pcba_list},
      {12, "PHONE_TEST_MENU", "- 整机单项测试", phone_list},
      {13, "SUGGEST_TEST_MENU", "- 建议抽测项", suggest_list},
      {14, "PHONE_VERSION_MENU", "- 手机信息", phone_info_menu},
      {15, "PCBA_RESULT_MENU", "- PCBA测试结果", result_list},
      {16, "PHONE_RESULT_MENU", "- 整机测试结果", result_list},
      {17, "SUGGEST_RESULT_MENU", "- 抽测项结果", result_list},
  };
  for (const MenuDef& m : menus) {
    if (m.id != id) continue;
    const int total = count_rows(m.items);
    // Read before menu_id is overwritten: going from the root (1) to menu 11 stores 1 as the
    // parent, which menu_loop uses to return.
    menu->parent_id = menu->menu_id;
    menu->menu_id = static_cast<unsigned char>(id);
    menu->title = m.title;
    menu->items = m.items;
    menu->item_total = static_cast<unsigned char>(total);
    menu->page_no = 1;
    menu->first = 0;
    menu->end = static_cast<unsigned char>(std::min(max_items, total));
    // Rounds up, so a partly filled last page counts: 30 rows at 8 to a page give 37 / 8 = 4
    // pages. An empty list gives 0.
    menu->page_total = static_cast<unsigned char>((total + max_items - 1) / max_items);
    // Only the root menu comes back with the row that was last chosen; submenus start at the top.
    menu->highlight = id == 1 ? menu->saved_highlight : 0;
    factory_log("%s: %s: item_total = %d, page_total = %d\n", __func__, m.name, total,
                menu->page_total);
    return;
  }
  FLOG("%s: unknow MENU\n");
}

int show_pcba_test_menu() {
  // The mode is set before the loop, so that tests started from this menu save to the board set.
  // The file is written once, when the menu is left.
  pcba_phone = 1;
  FLOG("%s: show phone test menu\n");
  menu_loop(__func__, 11, nullptr);
  write_bin(kPcbaResultPath);
  return 0;
}

int show_phone_test_menu() {
  pcba_phone = 0;
  FLOG("%s: show phone test menu\n");
  menu_loop(__func__, 12, nullptr);
  write_bin(kPhoneResultPath);
  return 0;
}

int show_suggestion_test_menu() {
  pcba_phone = 0;
  FLOG("%s: show phone test menu\n");
  menu_loop(__func__, 13, nullptr);
  // save_result may have put spot-check verdicts in both sets, so both files have to be brought up
  // to date.
  write_both();
  return 0;
}

int show_phone_info_menu() {
  FLOG("%s: show phone test menu\n");
  menu_loop(__func__, 14, nullptr);
  return 0;
}

// Rebuilds result_list from the all-items table with each supported item's state in the current
// set. Menu 16 takes rows 0 to 31, menu 15 rows 1 to 31 (no screen) and menu 17 rows 32 to 40. The
// mode must be set before the call.
void updata_test_result(int menu_id) {
  FLOG("%s: updata test result\n");
  size_t first = 0, end = 32;
  const char* format = "%s: PHONE_RESULT_MENU: %s\n";
  if (menu_id == 15) {
    first = 1;
    format = "%s: PCBA_RESULT_MENU: %s\n";
  } else if (menu_id == 17) {
    first = 32;
    end = std::size(all_items);
    format = "%s: SUGGEST_RESULT_MENU: %s\n";
  }
  size_t n = 0;
  for (size_t i = first; i < end; ++i) {
    result_item& item = all_items[i];
    if (!is_item_supported(item.id)) continue;
    const char* state = "未测";
    switch (get_result_state(item.id)) {
      case 1:
        state = "成功";
        break;
      case 2:
        state = "失败";
        break;
      case 3:
        state = "不支持";
        break;
      default:
        break;
    }
    // Drops the list dash, so "- 屏幕" with result 1 becomes "屏幕:成功".
    const char* title = std::strncmp(item.title, "- ", 2) == 0 ? item.title + 2 : item.title;
    std::snprintf(item.text, sizeof(item.text), "%s:%s", title, state);
    // The row points at the text inside all_items, which lives as long as the program. It keeps
    // the item's test function, so choosing a line on a result page runs that test again.
    result_list[n++] = menu_item{static_cast<unsigned char>(item.id), item.text, item.func};
    factory_log(format, __func__, item.text);
  }
  result_list[n] = menu_item{0, nullptr, nullptr};
}

namespace {

// Shows a result page from the files' contents. After each test started from the page, the lines
// are rebuilt and both sets are written, so the page and the files stay in step.
int result_page(const char* name, unsigned char mode, int id) {
  pcba_phone = mode;
  read_bin();
  updata_test_result(id);
  // menu_loop takes a plain function pointer, and a lambda that captures id could not be turned
  // into one; the static variable carries the id instead.
  static int page_id;
  page_id = id;
  menu_loop(name, id, [] {
    updata_test_result(page_id);
    write_both();
  });
  return 0;
}

}  // namespace

int show_pcba_test_result() {
  FLOG("%s: show PCBA test result\n");
  return result_page(__func__, 1, 15);
}

int show_phone_test_result() {
  FLOG("%s: show phone test result\n");
  return result_page(__func__, 0, 16);
}

int show_suggestion_test_result() {
  FLOG("%s: show suggestion test result\n");
  return result_page(__func__, 0, 17);
}

void test_gps_open() {
  if (!is_item_supported(ITEM_GPS)) return;
  const int ret = gpsOpen();
  if (ret < 0)
    FLOG("%s: gps open error = %d[%d][%s][%d]\n", ret, errno, std::strerror(errno), __LINE__);
}

void eng_bt_wifi_start() {
  FLOG("%s: ==== eng_bt_wifi_start ====\n");
  if (is_item_supported(ITEM_WIFI)) eng_wifi_scan_start();
  if (is_item_supported(ITEM_BT)) eng_bt_scan_start();
  FLOG("%s: ==== eng_bt_wifi_end ====\n");
}

// Runs the supported pre-tests one after the other and shows each verdict in green or red as soon
// as it is known. Anything other than RL_PASS counts as failed.
void show_multi_test_result() {
  ui_clear_screen();
  ui_show_title("- 多项测试结果");
  gr_flip();
  int row = 3;
  int n = 0;
  for (const menu_item& p : pretest_table) {
    if (!is_item_supported(p.id)) continue;
    FLOG("%s: mmitest pmenu[%d].title=%s\n", n++, p.title);
    const bool passed = p.func() == RL_PASS;
    ui_set_color(passed ? CL_GREEN : CL_RED);
    // Skips only the dash of the title, so the line keeps its leading blank.
    const std::string line = std::string(p.title + 1) + ": " + (passed ? "成功" : "失败");
    row = ui_show_text(row, 0, line.c_str());
    gr_flip();
  }
  // Leaves the last verdict on the screen for a moment before the caller goes on.
  platform::sleep(1);
}

int auto_all_test() {
  return automatic_run(0, 0, kPhoneResultPath, "%s: mmitest Do, id=%d\n", __func__);
}

int PCBA_auto_all_test() {
  // Row 1 leaves out the screen, as in the board's menu and result page.
  return automatic_run(1, 1, kPcbaResultPath, "%s: mmitest Do id=%d\n", __func__);
}

}  // namespace linecheck
