// FM radio test (item 18): a worker waits for a wired headset (the antenna), powers the receiver
// up through "/dev/fm", seeks upwards from 87.5 MHz and passes when the signal at the station
// found is -105 dBm or better.
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/endian.h"
#include "core/config.h"
#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/ui.h"
#include "core/worker_page.h"
#include "platform/clock.h"
#include "platform/device_ioctl.h"
#include "platform/handset_root.h"
#include "platform/input.h"

namespace linecheck {

// Runs the radio check on a worker while run_worker_page handles the page. fm_start first needs a
// headset: it polls the switch state node if that opens, and otherwise waits for an insert event
// from the configured input device. fm_measure then powers the receiver up, seeks, tunes, reads
// the strength and powers down, and its return value is the key that fm_start queues: 1 for pass,
// 2 for fail. The helpers share fm_row, the next free text row, and headset_fd, the open state
// node. The headset waits give up once fm_running is false.
int fm_check_headset(int cmd, int* value);
void* fm_start(void*);

namespace {

constexpr const char* kFmDevice = "/dev/fm";
constexpr const char* kHeadsetState = "/sys/class/switch/h2w/state";

// Driver requests and their records (little-endian; frequencies in 100 kHz).
constexpr unsigned long kFmPowerUp = 0xC004F500;
constexpr unsigned long kFmPowerDown = 0xC004F501;
constexpr unsigned long kFmTune = 0xC004F502;
constexpr unsigned long kFmSeek = 0xC004F503;
constexpr unsigned long kFmRssi = 0xC004F507;
constexpr int kStartFrequency = 875;

// Also serves as the power-up request. The frequency is stored low byte first: 875 (0x036B)
// becomes 6B 03 in bytes 4 and 5.
struct TuneRecord {
  uint8_t bytes[6] = {0, 1, 1, 0};  // error, band 1, space 1, hilo 0; frequency at 4
  explicit TuneRecord(int frequency) { base::store_le16(bytes + 4, uint16_t(frequency)); }
};

// The same two bytes carry the start frequency in and the station found out, so frequency() gives
// the station only after a successful seek.
struct SeekRecord {
  uint8_t bytes[8] = {0, 1, 1, 0, 1, 4};  // ... seek direction 1 (up), threshold 4; frequency
  explicit SeekRecord(int frequency) { base::store_le16(bytes + 6, uint16_t(frequency)); }
  int frequency() const { return base::load_le16(bytes + 6); }
};

// The worker's helpers log under its name.
constexpr const char* kWorker = "fm_start";

std::atomic<bool> fm_running{false};
int fm_row = 2;
// -1 while the state node is closed; fm_check_headset opens, reads and closes it.
int headset_fd = -1;

void show_line(int colour, const char* text) {
  ui_set_color(colour);
  fm_row = ui_show_text(fm_row, 0, text);
  gr_flip();
}

// Waits for the headset on its input device; true once it is in. The pass key stays refused
// meanwhile.
bool wait_headset_event() {
  // Comes first because errno still belongs to the failed open of the state node; later calls
  // could overwrite it.
  factory_log("%s: mmitest open headset state node failed[%d][%s][%d]\n", kWorker, errno,
              std::strerror(errno), __LINE__);
  ui_pass_hidden = 1;
  ui_show_button(nullptr, nullptr, "失败");
  const char* name = sensor_names[SENSOR_HDE];
  // A device that is configured but not found fails the test at once. With no device configured,
  // fd is also -1, but the page stays up and waits for the operator.
  const int fd = name[0] != '\0' ? get_sensor_name(name) : -1;
  if (name[0] != '\0' && fd < 0) {
    push_virtual_key(2);
    ui_set_color(CL_RED);
    ui_show_text(2, 0, "qelvphone-Jack");
    gr_flip();
    platform::sleep(1);
    return false;
  }
  // The input device reports changes of the switch, so a headset already plugged in produces no
  // event. The text therefore asks for it to be inserted again.
  ui_set_color(CL_RED);
  ui_show_text(2, 0, "请重新插入耳机");
  gr_flip();
  bool inserted = false;
  while (fm_running && !inserted) {
    // Nothing can report an insertion here, so the loop only idles until fm_running is cleared.
    if (fd < 0) {
      platform::usleep(500 * 1000);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // The 500 ms limit lets the loop look at fm_running even when no event arrives.
    if (platform::poll(&p, 1, 500) <= 0) continue;
    platform::input_event ev{};
    const ssize_t n = read(fd, &ev, sizeof ev);
    // A device that is gone can make poll return at once every time; the pause below keeps the
    // loop from spinning.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      platform::usleep(500 * 1000);  // the device has gone: wait for the operator
    } else if (n == sizeof ev && ev.type == EV_SW && ev.code == SW_HEADPHONE_INSERT &&
               ev.value == 1) {
      inserted = true;
    }
  }
  ui_pass_hidden = 0;
  ui_show_button("成功", nullptr, "失败");
  if (fd >= 0) close(fd);
  if (!inserted) {
    factory_log("%s: mmitest headset check failed\n", kWorker);
    push_virtual_key(2);
  }
  return inserted;
}

// Waits for the headset on its state node; false when the operator ended the test first.
bool wait_headset_state(int& state) {
  // A failed read leaves state as it was, 0 from fm_start, and so counts as no headset. Any
  // nonzero value counts as inserted.
  fm_check_headset(2, &state);
  while (state == 0) {
    if (!fm_running) {
      // The node is closed on both ways out, because the open command refuses while headset_fd is
      // still set.
      fm_check_headset(0, nullptr);
      ui_pass_hidden = 0;
      ui_show_button("成功", nullptr, "失败");
      push_virtual_key(2);
      return false;
    }
    factory_log("%s: mmitest headset out, %d IN\n", kWorker, state);
    ui_set_color(CL_RED);
    // fm_row is not advanced, so each round draws the prompt on the same row and the line for the
    // inserted headset later takes its place.
    ui_show_text(fm_row, 0, "请插入耳机!");
    gr_flip();
    fm_check_headset(2, &state);
    ui_show_button(nullptr, nullptr, "失败");
    ui_pass_hidden = 1;
    platform::usleep(100 * 1000);
  }
  ui_pass_hidden = 0;
  ui_show_button("成功", nullptr, "失败");
  fm_check_headset(0, nullptr);
  return true;
}

// The seek, tune and signal reading; the key that ends the operator's wait.
int fm_measure() {
  const std::string device = platform::handset_path(kFmDevice);
  const int fd = platform::device_open(device.c_str(), O_RDWR);
  TuneRecord power_up(kStartFrequency);
  // A failed open is handled in this branch too, hence the test of fd before the close.
  if (platform::device_ioctl(fd, kFmPowerUp, power_up.bytes, sizeof power_up.bytes) < 0) {
    factory_log("%s: mmitest power up failed[%d][%s][%d]\n", kWorker, errno, std::strerror(errno),
                __LINE__);
    if (fd >= 0) close(fd);
    factory_log("%s: mmitest open %s failed\n", kWorker, device.c_str());
    return 2;
  }
  SeekRecord seek(kStartFrequency);
  if (platform::device_ioctl(fd, kFmSeek, seek.bytes, sizeof seek.bytes) < 0) {
    show_line(CL_RED, "弱信号,搜台超时");
    show_line(CL_RED, "收音机测试失败");
    factory_log("%s: mmitest get rssi failed\n", kWorker);
    close(fd);
    platform::sleep(1);
    return 2;
  }
  const int frequency = seek.frequency();
  factory_log("%s: mmitest new freq write=%d\n", kWorker, frequency);
  TuneRecord tune(frequency);
  // A failed tune is only logged; the strength is still read and decides the result.
  if (platform::device_ioctl(fd, kFmTune, tune.bytes, sizeof tune.bytes) < 0) {
    factory_log("%s: mmitest tune failed[%d][%s][%d]\n", kWorker, errno, std::strerror(errno),
                __LINE__);
  }
  uint8_t value[4] = {};
  // Stays 0 when the reading fails, which the range check below refuses.
  int32_t rssi = 0;
  if (platform::device_ioctl(fd, kFmRssi, value, sizeof value) < 0) {
    factory_log("%s: mmitest read rssi failed[%d][%s][%d]\n", kWorker, errno, std::strerror(errno),
                __LINE__);
  } else {
    rssi = static_cast<int32_t>(base::load_le32(value));
  }
  uint8_t type[4] = {};
  if (platform::device_ioctl(fd, kFmPowerDown, type, sizeof type) < 0) {
    factory_log("%s: mmitest power down failed[%d][%s][%d]\n", kWorker, errno, std::strerror(errno),
                __LINE__);
  }
  // A failed close fails the test whatever the strength, and no result lines are shown.
  if (close(fd) != 0) {
    factory_log("%s: mmitest close %s failed\n", kWorker, device.c_str());
    return 2;
  }
  // The driver reports the strength as a positive number.
  const int signal = rssi == INT32_MIN ? INT32_MAX : -rssi;
  char line[96];
  // The frequency counts tenths of a megahertz: 1011 is shown as 101.1MHz.
  std::snprintf(line, sizeof line, "%s:%d.%dMHz", "设置接收频率", frequency / 10,
                frequency % 10);
  show_line(CL_GREEN, line);
  std::snprintf(line, sizeof line, "%s:%d(dBm)", "当前信号强度", signal);
  show_line(CL_GREEN, line);
  // A driver value of 98 becomes -98 and passes; 110 becomes -110 and fails. The upper limit
  // refuses 0 and the positive results that negative driver values give.
  const bool pass = signal >= -105 && signal <= -1;
  if (pass) {
    std::snprintf(line, sizeof line, "%s>=-105(dBm)", "当前信号强度");
    show_line(CL_GREEN, line);
    show_line(CL_GREEN, "收音机测试通过");
  } else {
    std::snprintf(line, sizeof line, "%s<-105(dBm)", "当前信号强度");
    show_line(CL_RED, line);
    show_line(CL_RED, "收音机测试失败");
  }
  gr_flip();
  platform::sleep(1);
  return pass ? 1 : 2;
}

}  // namespace

// Command 1 opens the state node, 2 reads it into *value and 0 closes it; value may be null except
// for 2. Returns 0, or -1 when opening or reading fails, the node is already open for 1, or it is
// not open for 2 or 0. An unknown command is logged and returns 0.
int fm_check_headset(int cmd, int* value) {
  switch (cmd) {
    case 1: {
      if (headset_fd >= 0) {
        FLOG("%s: headset device already open !\n");
        return -1;
      }
      headset_fd = open(platform::handset_path(kHeadsetState).c_str(), O_RDONLY | O_CLOEXEC);
      return headset_fd >= 0 ? 0 : -1;
    }
    case 2: {
      if (headset_fd < 0) return -1;
      char text[9] = {};
      // Each reading starts again from the beginning; without the rewind, a repeated read would
      // continue behind the text already read.
      if (lseek(headset_fd, 0, SEEK_SET) < 0) return -1;
      // Reads at most 8 of the 9 zeroed bytes, so the text stays terminated for strtol. An empty
      // read gives 0, no headset.
      const ssize_t n = read(headset_fd, text, 8);
      if (n < 0) return -1;
      *value = static_cast<int>(std::strtol(text, nullptr, 10));
      return 0;
    }
    case 0:
      if (headset_fd < 0) return -1;
      close(headset_fd);
      headset_fd = -1;
      return 0;
    default:
      FLOG("%s: In error command: %d\n", cmd);
      return 0;
  }
}

void* fm_start(void*) {
  int state = 0;
  if (fm_check_headset(1, nullptr) == 0) {
    // A wait that returns false has already queued the fail key, so the worker leaves without
    // adding another.
    if (!wait_headset_state(state)) return nullptr;
  } else {
    if (!wait_headset_event()) return nullptr;
    state = 1;
  }
  FLOG("%s: mmitest headset in, %d IN\n", state);
  show_line(CL_GREEN, "耳机已插入!");
  show_line(CL_GREEN, "正在搜台...");
  push_virtual_key(fm_measure());
  return nullptr;
}

int test_fm_start() {
  // An earlier run leaves fm_row below its last line, so it is set back before the worker draws.
  fm_row = 2;
  ui_clear_screen();
  ui_show_title("- 收音机");
  gr_flip();
  return run_worker_page({.item = ITEM_FM,
                          .running = fm_running,
                          .worker = [] { fm_start(nullptr); },
                          .name = "fm_start",
                          .pass_label = "成功",
                          .fail_label = "失败",
                          .settle_ms = 500,
                          .hide_pass = true});
}

}  // namespace linecheck
