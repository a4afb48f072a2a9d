// The USB OTG test (item 25): a worker finds the OTG type, waits for a cable in host mode and
// for a USB disk; the operator may pass once the disk's size is shown.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/ui.h"
#include "core/worker_page.h"
#include "platform/clock.h"
#include "power/power_storage.h"

namespace linecheck {

namespace {

// A worker loop probes which OTG type is enabled, waits for a cable by repeating that type's
// status round, and in host mode looks for a disk. The waits poll about once a second and share
// otg_running: a time-out pushes the fail key and clears the flag, which ends the loops. otg_type
// and otg_row carry the type and the drawing row from the loop to the disk search, so
// get_udisk_size relies on both being set before it.
constexpr const char* kTypeASupport = "/sys/bus/platform/drivers/dwc_otg/is_support_otg";
constexpr const char* kUsb3Support = "/sys/devices/soc/soc:ap-ahb/20500000.usb3/host_enable";
constexpr const char* kTypeCSupport =
    "/sys/class/dual_role_usb/qelv_dual_role_usb/device/bbat_typec_ctrl";
// The type A nodes are named relative to the file system's root.
constexpr const char* kTypeAStatus = "/sys/devices/20200000.usb/otg_status";
constexpr const char* kTypeAMode = "/sys/devices/20200000.usb/mode";
constexpr const char* kTypeCRole = "/sys/class/dual_role_usb/qelv_dual_role_usb/data_role";
constexpr const char* kUsb3Status = "/sys/devices/soc/soc:ap-ahb/20500000.usb3/otg_status";
constexpr const char* kGadgetState = "/sys/class/android_usb/android0/state";
constexpr const char* kDisk = "/sys/block/sda";
constexpr const char* kDiskSize = "/sys/block/sda/size";

constexpr int kFirstRow = 3;
constexpr int kHost = 1;
constexpr int kDevice = 2;
constexpr int kNoCable = 0;

std::atomic<bool> otg_running{false};
int otg_type = -1;
int otg_row = kFirstRow;

bool begins_with(const char* text, const char* word) {
  return std::strncmp(text, word, std::strlen(word)) == 0;
}

bool node_contains(const char* path, const char* word) {
  // Holds nine characters, so the word has to end within the node's first nine; "enabled" matches
  // "enable", "disabled" does not.
  char text[10];
  return read_node_text(path, text, sizeof(text)) >= 0 && std::strstr(text, word) != nullptr;
}

// One round without a cable: the countdown from 30 s, the fail key when it has run out.
// Returns false when the test has failed.
bool no_cable(int& countdown) {
  ui_clear_rows(kFirstRow, 4);
  ui_set_color(CL_RED);
  // The countdown starts at 30 and the rounds show 30 down to 2, one second each; the call that
  // finds 1 fails the test.
  if (countdown < 2) {
    ui_show_text(kFirstRow, 0, "未检测到U盘");
    gr_flip();
    platform::sleep(1);
    push_virtual_key(RL_FAIL);
    otg_running = false;
    return false;
  }
  const int row = ui_show_text(kFirstRow, 0, "OTG线未插入");
  char text[96];
  std::snprintf(text, sizeof(text), "%s, %ds", "请在30s内插入OTG线及U盘", countdown);
  ui_show_text(row, 0, text);
  --countdown;
  gr_flip();
  platform::sleep(1);
  ui_pass_hidden = 1;
  ui_show_button(nullptr, nullptr, "失败");
  return true;
}

// Repeats a round of status reading until a cable is found (host or device), the countdown has
// run out (0) or the test stops (-1). A status the round does not know counts as no cable.
int check_status(int (*round)()) {
  int countdown = 30;
  while (true) {
    otg_row = kFirstRow;
    const int status = round();
    if (status == kHost || status == kDevice) return status;
    // Tested before otg_running: no_cable clears that flag itself at the time-out, and the other
    // order would report -1 instead of 0.
    if (!no_cable(countdown)) return 0;
    if (!otg_running) return -1;
  }
}

int type_a_round() {
  char status[5];
  if (read_node_text(kTypeAStatus, status, sizeof(status)) < 0) return kNoCable;
  // The status has to be low before the mode is looked at; the mode then tells host from device.
  if (!begins_with(status, "low")) return kNoCable;
  char mode[13];
  if (read_node_text(kTypeAMode, mode, sizeof(mode)) < 0) return kNoCable;
  if (begins_with(mode, "Mode = 0x1")) return kHost;
  if (begins_with(mode, "Mode = 0x0")) return kDevice;
  return kNoCable;
}

int type_c_round() {
  char role[16];
  if (read_node_text(kTypeCRole, role, sizeof(role)) < 0) {
    factory_log("%s: open %s failed.[%d][%s][%d]\n", "check_typeC_otg_status", kTypeCRole, errno,
                std::strerror(errno), __LINE__);
    return kNoCable;
  }
  if (begins_with(role, "device")) return kDevice;
  if (begins_with(role, "host")) return kHost;
  return kNoCable;
}

int usb3_round() {
  char status[16];
  if (read_node_text(kUsb3Status, status, sizeof(status)) < 0) return kNoCable;
  if (begins_with(status, "low")) return kHost;
  // A high status alone does not prove a cable: the gadget state has to read CONFIGURED for a
  // device.
  if (!begins_with(status, "high")) return kNoCable;
  char state[32];
  if (read_node_text(kGadgetState, state, sizeof(state)) < 0) return kNoCable;
  return begins_with(state, "CONFIGURED") ? kDevice : kNoCable;
}

int check_type_status(int type) {
  switch (type) {
    case 1:
      return check_typeA_otg_status();
    case 2:
      return check_typeC_otg_status();
    default:
      return check_usb3_otg_status();
  }
}

void show_cable(const char* end) {
  ui_clear_rows(kFirstRow, 2);
  ui_set_color(CL_GREEN);
  ui_show_text(kFirstRow, 0, "OTG线已插入");
  otg_row = ui_show_text(kFirstRow + 1, 0, end);
}

void otg_check_thread() {
  FLOG("%s....\n");
  while (otg_running) {
    otg_row = kFirstRow;
    otg_type = is_support_otg();
    if (otg_type < 0) {
      ui_set_color(CL_RED);
      ui_show_text(kFirstRow, 0, "不支持OTG功能");
      gr_flip();
      platform::usleep(500 * 1000);
      ui_pass_hidden = 1;
      ui_show_button(nullptr, nullptr, "失败");
      // The flag stays set, so the message is redrawn every half second until otg_running is
      // cleared elsewhere.
      continue;
    }
    // A time-out or a stop matches neither branch below, and the cleared flag then ends the loop.
    const int status = check_type_status(otg_type);
    if (status == kHost) {
      show_cable("HOST端");
      get_udisk_size();
    } else if (status == kDevice) {
      show_cable("DEVICE端");
      platform::sleep(1);
    }
    gr_flip();
  }
}

}  // namespace

int is_support_otg() {
  char text[10];
  int type = -1;
  // The first match wins: a handset with both the USB3 and the type C node enabled is type 3.
  if (read_node_text(kTypeASupport, text, sizeof(text)) > 0 && text[0] == '1') {
    type = 1;
  } else if (node_contains(kUsb3Support, "enable")) {
    type = 3;
  } else if (node_contains(kTypeCSupport, "enable")) {
    type = 2;
  }
  FLOG("%s: %d\n", type);
  return type;
}

int check_typeA_otg_status() { return check_status(type_a_round); }
int check_typeC_otg_status() { return check_status(type_c_round); }
int check_usb3_otg_status() { return check_status(usb3_round); }

void get_udisk_size() {
  // Copied because check_type_status below sets otg_row back to kFirstRow, while the disk lines
  // have to stay under the cable lines.
  const int row = otg_row;
  // Falls only in rounds without a disk and is not restarted: a disk seen at 7 and pulled out
  // resumes at 7. The rounds show 10 down to 2, and at 1 the test fails, so it never reaches 0.
  int countdown = 10;
  while (otg_running && countdown > 0) {
    ui_clear_rows(row, 2);
    if (node_exists(kDisk)) {
      ui_set_color(CL_GREEN);
      const int next = ui_show_text(row, 0, "检测到U盘");
      char text[64];
      // Sectors to MB: 60,063,744 / 2048 is 29328. An unreadable size is shown as 0 MB.
      std::snprintf(text, sizeof(text), "%s %ld MB", "U盘容量:",
                    static_cast<long>(read_size_node(__func__, kDiskSize).value_or(0) / 2048));
      ui_show_text(next, 0, text);
      gr_flip();
      // Pass is offered while the disk is there; a round without one hides it again below.
      ui_pass_hidden = 0;
      ui_show_button("成功", nullptr, "失败");
      platform::sleep(1);
      continue;
    }
    // For types 1 and 2 a lost cable starts the 30 s wait of check_status inside this call. A
    // time-out or a stop leaves the disk search, while a cable found again lets its countdown go
    // on. Type 3 skips the check.
    if ((otg_type == 1 || otg_type == 2) && check_type_status(otg_type) <= 0) return;
    ui_set_color(CL_RED);
    if (countdown > 1) {
      char text[64];
      std::snprintf(text, sizeof(text), "%s, %ds", "正在检测U盘...", countdown);
      ui_show_text(row, 0, text);
      --countdown;
      gr_flip();
      platform::sleep(1);
    } else {
      ui_show_text(row, 0, "未检测到U盘");
      gr_flip();
      push_virtual_key(RL_FAIL);
      otg_running = false;
    }
    ui_pass_hidden = 1;
    ui_show_button(nullptr, nullptr, "失败");
  }
}

int test_otg_start() {
  ui_clear_screen();
  ui_show_title("- OTG测试");
  ui_set_color(CL_WHITE);
  ui_show_text(2, 0, "OTG测试开始:");
  gr_flip();
  return run_worker_page({.item = ITEM_OTG,
                          .running = otg_running,
                          .worker = otg_check_thread,
                          .name = "otg_check_thread",
                          .pass_label = "成功",
                          .fail_label = "失败",
                          .settle_ms = 10,
                          .hide_pass = true});
}

}  // namespace linecheck
