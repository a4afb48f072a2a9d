// The software version page and the phone information page.
#include "info/info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "core/log.h"
#include "core/ui.h"
#include "modem/modem.h"
#include "platform/handset_root.h"
#include "platform/properties.h"

namespace linecheck {

namespace {

// Draws two read-only pages: software versions, and the handset's identity data with its
// production-line results. The version page prints each text as it fetches it and waits until the
// operator goes back. The phone information page first gathers its text into a list of coloured
// lines, then pages through that list, so turning pages reads nothing again. Gathering has an
// order to keep: the phase-check record is loaded into the shared phase_check state before the
// serial numbers and station results are taken from it.
constexpr const char* kPhoneInfoTitle = "- 手机信息测试";

// An unset property gives an empty string, so the page then shows the label alone.
std::string property(const char* key) {
  char value[PROPERTY_VALUE_MAX];
  property_get(key, value, "");
  return value;
}

// The kernel version text, or none (logged) when it cannot be read.
bool kernel_version(const char* who, std::string& text) {
  const std::string path = platform::handset_path("/proc/version");
  base::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    factory_log("%s: open %s fail![%d][%s][%d]\n", who, path.c_str(), errno, std::strerror(errno),
                __LINE__);
    return false;
  }
  char buf[256] = {};
  // At most 255 bytes are read into the zeroed buffer, so the text stays NUL-terminated. An empty
  // read counts as a failure too.
  const ssize_t n = read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) {
    factory_log("%s: read size=%d[%d][%s][%d]\n", who, static_cast<int>(n), errno,
                std::strerror(errno), __LINE__);
    return false;
  }
  text = buf;
  factory_log("%s: kernelver: %s\n", who, buf);
  return true;
}

// Collecting the lines can write to the handset: the two MAC calls create or replace the stacks'
// address files when they need to.
std::vector<page_line> phone_info_lines(const char* who) {
  uint8_t bt[6];
  generate_bt_mac(bt);
  const std::string bt_text = mac_text(bt);
  factory_log("%s: mmitest info_show Local MAC address:%s\n", who, bt_text.c_str());
  uint8_t wifi[6];
  generate_wifi_mac(wifi);
  const std::string wifi_text = mac_text(wifi);
  factory_log("%s: mmitest info_show Local MAC address:%s\n", who, wifi_text.c_str());

  // Must run before getSn1, getSn2 and getTestsAndResult, which only read what it stores. Its
  // result can be ignored because each of them checks the valid flag itself.
  checkPhaseValue();
  char sn1[80], sn2[80], uid[64];
  getSn1(sn1, sizeof sn1);
  factory_log("%s: mmitest sn1=%s\n", who, sn1);
  getSn2(sn2, sizeof sn2);
  factory_log("%s: mmitest sn2=%s\n", who, sn2);
  getUid(uid, sizeof uid);

  // The red colour depends on the exact texts that getSn1 and getSn2 write for an unusable number,
  // so change both sides together. For the Wi-Fi address, a first byte of 0x40 is shown in green
  // and 0x41 gives the red line.
  std::vector<page_line> lines = {
      {CL_WHITE, "SN:"},
      {std::strcmp(sn1, "Invalid sn1") == 0 ? CL_RED : CL_GREEN, sn1},
      {std::strcmp(sn2, "Invalid sn2") == 0 ? CL_RED : CL_GREEN, sn2},
      {CL_WHITE, "IMEI:"},
      {CL_GREEN, imei1},
      {CL_GREEN, imei2},
      {CL_WHITE, "Bluetooth Mac Address:"},
      {CL_GREEN, bt_text},
      {CL_WHITE, "Wifi Mac Address:"},
      // A multicast address (lowest bit of the first byte) is no station
      // address.
      (wifi[0] & 1) != 0 ? page_line{CL_RED, "Invalid WIFI Mac"} : page_line{CL_GREEN, wifi_text},
      {CL_WHITE, "Phasecheck Result:"},
  };
  for (page_line& station : getTestsAndResult()) lines.push_back(std::move(station));
  lines.push_back({CL_WHITE, "UID:"});
  lines.push_back({CL_GREEN, uid});
  return lines;
}

}  // namespace

int test_version_show() {
  ui_clear_screen();
  ui_show_title(" 手机软件版本信息");
  ui_set_color(CL_WHITE);
  int row = ui_show_text(2, 0, ("BB Chip: " + property("ro.product.model")).c_str());
  row =
      ui_show_text(row + 1, 0, ("Android Version:" + property("ro.build.version.release")).c_str());
  std::string kernel;
  // Without a kernel text the row stays where it was, and the modem version moves up into its
  // place.
  if (kernel_version(__func__, kernel)) row = ui_show_text(row + 1, 0, kernel.c_str());
  FLOG("%s: modemver: %s\n", get_modem_version());
  ui_show_text(row + 1, 0, get_modem_version());
  gr_flip();
  while (ui_handle_button(nullptr, "下一页", "返回") != RL_FAIL) {
  }
  return 0;
}

int test_phone_info_show() {
  ui_clear_screen();
  ui_show_title(kPhoneInfoTitle);
  ui_set_color(CL_WHITE);
  const std::vector<page_line> lines = phone_info_lines(__func__);

  // Pages of text rows 2 and on; a page ends when its rows are used up or after
  // the last line.
  size_t first = 0;
  // Cleared when the first page cannot hold all lines; until then no next-page button is offered.
  bool one_page = true;
  for (;;) {
    int row = 2;
    size_t next = first;
    while (next < lines.size()) {
      ui_set_color(lines[next].color);
      row = ui_show_text(row, 0, lines[next].text.c_str());
      ++next;
      // Tested after drawing, so a page holds at least one line and next always advances. With
      // max_rows at 20, the page would end once row reaches 22.
      if (row - 1 > max_rows) break;
    }
    if (first == 0 && next < lines.size()) one_page = false;
    const page_line& last = lines[next - 1];
    for (;;) {
      const int key = ui_wait_button(nullptr, one_page ? nullptr : "下一页", "返回");
      if (key == KEY_VOLUMEDOWN || key == KEY_VIR_NEXT_PAGE) break;
      if (key == KEY_VIR_FAIL || key == KEY_POWER) {
        FLOG("%s: exist\n");
        return 0;
      }
      FLOG("%s: the key is unexpected![%d][%s][%d]\n", errno, std::strerror(errno), __LINE__);
      ui_set_color(last.color);
      ui_show_text(row - 1, 0, last.text.c_str());
    }
    if (next >= lines.size()) {
      first = 0;
      FLOG("%s: turn to the first page\n");
    } else {
      first = next;
      FLOG("%s: turn to the next page\n");
    }
    ui_clear_screen();
    ui_show_title(kPhoneInfoTitle);
  }
}

}  // namespace linecheck
