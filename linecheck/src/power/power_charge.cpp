// The charging test (item 16): a worker finds the battery and a charger, then measures the
// charge current, either by sampling the real-time current or, with an external charger IC,
// from the fuel gauge while charging is switched off and on again.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/ui.h"
#include "core/worker_page.h"
#include "platform/clock.h"
#include "platform/handset_root.h"
#include "platform/nodes.h"
#include "power/power_storage.h"

namespace linecheck {

namespace {

constexpr const char* kHealth = "/sys/class/power_supply/battery/health";
constexpr const char* kBatteryVoltage = "/sys/class/power_supply/battery/real_time_voltage";
constexpr const char* kChargerVoltage = "/sys/class/power_supply/battery/charger_voltage";
constexpr const char* kCurrent = "/sys/class/power_supply/battery/real_time_current";
constexpr const char* kUsbOnline = "/sys/class/power_supply/usb/online";
constexpr const char* kAcOnline = "/sys/class/power_supply/ac/online";
constexpr const char* kFuelGauge = "/sys/class/power_supply/qelvfgu/fgu_current";
constexpr const char* kStopCharge = "/sys/class/power_supply/battery/stop_charge";

constexpr int kSamples = 50;
constexpr int kRoundPauseUs = 100 * 1000;

// The worker's log lines begin with its name, also those of its steps.
constexpr const char* kWorker = "charge_thread";

std::atomic<bool> charge_running{false};

bool read_logged(const char* who, const char* path, char* buf, size_t size) {
  if (read_node_text(path, buf, size) >= 0) return true;
  factory_log("%s: read %s failed.[%d][%s][%d]\n", who, path, errno, std::strerror(errno),
              __LINE__);
  return false;
}

int node_number(const char* who, const char* path) {
  char text[17];
  return read_logged(who, path, text, sizeof(text)) ? std::atoi(text) : 0;
}

float node_volts(const char* who, const char* path) {
  return static_cast<float>(node_number(who, path)) * 0.001f;
}

// The battery counts as present and healthy when its health begins with "Good".
bool battery_online() {
  char health[33];
  if (!read_logged(__func__, kHealth, health, sizeof(health))) return false;
  return std::strncmp(health, "Good", 4) == 0;
}

int write_stop_charge(const char* who, const char (&value)[2]) {
  const std::string path = platform::handset_path(kStopCharge);
  if (platform::write_node(path.c_str(), value, sizeof(value)) != sizeof(value)) {
    factory_log("%s: write %s failed.[%d][%s][%d]\n", who, kStopCharge, errno, std::strerror(errno),
                __LINE__);
    return 0;
  }
  return 1;
}

bool charger_online() { return charge_get_usbin() == 1 || charge_get_acin() == 1; }

// The button step: pass and fail while a charger is online, else fail only.
void offer_buttons(bool charger) {
  if (charger) {
    ui_pass_hidden = 0;
    ui_show_button("成功", nullptr, "失败");
  } else {
    ui_pass_hidden = 1;
    ui_show_button(nullptr, nullptr, "失败");
  }
}

int show_line(int row, int colour, const char* text) {
  ui_set_color(colour);
  return ui_show_text(row, 0, text);
}

int show_value(int row, const char* format, const char* label, double value, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof(text), format, label, value, unit);
  return ui_show_text(row, 0, text);
}

int show_current(int row, int colour, int current) {
  char text[64];
  std::snprintf(text, sizeof(text), "%s%d %s", "流入电池电流:", current, "mA");
  return show_line(row, colour, text);
}

// A round without charging: the line, then a pause before the next round.
void not_charging(int row) {
  show_line(row, CL_RED, "当前未在充电");
  gr_flip();
  platform::usleep(kRoundPauseUs);
}

// The verdict: drawn at `row`, presented, then queued after a second.
void verdict(int row, bool pass) {
  show_line(row, pass ? CL_GREEN : CL_RED, pass ? "测试成功!" : "测试失败!");
  gr_flip();
  platform::sleep(1);
  push_virtual_key(pass ? RL_PASS : RL_FAIL);
}

// The mean of the middle 30 of 50 samples of the real-time current.
int sampled_current() {
  int samples[kSamples];
  for (int& sample : samples) {
    char text[33];
    charge_get_chrcur(text, sizeof(text));
    sample = std::atoi(text);
    platform::usleep(10);
  }
  std::sort(std::begin(samples), std::end(samples));
  int sum = 0;
  for (int i = 10; i < 40; ++i) sum += samples[i];
  const int current = sum / 30;
  factory_log("%s: mmitest current after=%d, charge current=%d\n", kWorker, sum, current);
  return current;
}

// Step 1: waits until the battery is healthy or a charger is online.
void wait_battery() {
  while (charge_running && !battery_online()) {
    if (charger_online()) {
      enable_charge();
      offer_buttons(true);
      return;
    }
    const int next = show_line(2, CL_RED, "当前未在充电");
    gr_flip();
    platform::usleep(kRoundPauseUs);
    ui_clear_rows(2, next - 2);
    offer_buttons(false);
  }
}

struct Measurement {
  float battery_volts = 0;
  bool external_ic = false;
  int current = 0;
  int row = 2;  // the row after the last one drawn
};

// Step 2: rounds until a charger is online and the current is known; false when stopped.
bool measure(Measurement& m) {
  while (charge_running) {
    ui_clear_rows(2, 5);
    ui_set_color(CL_WHITE);
    m.battery_volts = charge_get_batvol();
    int row = show_value(2, "%s%.2f %s", "电池电压:", m.battery_volts, "V");
    const bool usb = charge_get_usbin() == 1;
    const bool online = usb || charge_get_acin() == 1;
    offer_buttons(online);
    if (online) enable_charge();
    char text[33];
    charge_get_chrcur(text, sizeof(text));
    factory_log("%s: mmitest extic_charge=%s\n", kWorker, text);
    m.external_ic = std::strstr(text, "ext charge ic") != nullptr;
    if (!m.external_ic) {
      if (std::strstr(text, "discharging") != nullptr) {
        not_charging(row);
        continue;
      }
      m.current = sampled_current();
    }
    if (!online) {
      not_charging(row);
      continue;
    }
    row = show_line(row, CL_GREEN, "当前正在充电...");
    gr_flip();
    char type[64];
    std::snprintf(type, sizeof(type), "%s%s", "充电器类型:", usb ? "USB" : "AC");
    m.row = show_line(row, CL_WHITE, type);
    return true;
  }
  return false;
}

// Fails at `row` when a fuel-gauge reading is missing; charging is left switched off.
bool fuel_gauge(std::optional<int> reading, int row, int& current) {
  if (reading) {
    current = *reading;
    return true;
  }
  disable_charge();
  verdict(row, false);
  return false;
}

// Step 4: the fuel gauge with charging on, off and on again.
void external_ic_verdict(int row) {
  platform::sleep(2);
  int first = 0;
  if (!fuel_gauge(battery_current(), row, first)) return;
  const int next = show_current(row, CL_GREEN, first);
  if (first >= -40) {
    ui_show_text(next, 0, "测试成功!");
    gr_flip();
    platform::sleep(1);
    push_virtual_key(RL_PASS);
    disable_charge();
    return;
  }
  gr_flip();
  disable_charge();
  platform::sleep(2);
  int off = 0;
  if (!fuel_gauge(battery_current(), next, off)) return;
  ui_clear_rows(row, 1);
  show_current(row, CL_GREEN, off);
  gr_flip();
  enable_charge();
  platform::sleep(2);
  int on = 0;
  if (!fuel_gauge(battery_current(), next, on)) return;
  ui_clear_rows(row, 1);
  show_current(row, CL_GREEN, on);
  disable_charge();
  const int diff1 = first - off;
  const int diff2 = on - off;
  factory_log("%s: mmitest cur_diff1=%d,cur_diff2=%d\n", kWorker, diff1, diff2);
  verdict(next, (diff1 > 300 && diff2 > 300) || on >= -39);
}

// Step 5: the sampled charge current.
void sampled_verdict(const Measurement& m, int row) {
  char text[64];
  std::snprintf(text, sizeof(text), "%s%d%s", "充电电流:", m.current, "mA");
  row = ui_show_text(row, 0, text);
  disable_charge();
  if (m.current > 199) {
    push_virtual_key(RL_PASS);
    show_line(row, CL_GREEN, "测试成功!");
    gr_flip();
    platform::sleep(1);
    return;
  }
  if (m.battery_volts >= 4.15f) row = show_line(row, CL_RED, "请使用未充满电池测试");
  verdict(row, false);
}

void charge_thread() {
  wait_battery();
  platform::usleep(kRoundPauseUs);
  Measurement m;
  if (!charge_running || !measure(m)) return;
  const int row = show_value(m.row, "%s%.2f %s", "充电电压:", charge_get_chrvol(), "V");
  gr_flip();
  if (m.external_ic) {
    external_ic_verdict(row);
  } else {
    sampled_verdict(m, row);
  }
}

}  // namespace

float charge_get_batvol() { return node_volts(__func__, kBatteryVoltage); }
float charge_get_chrvol() { return node_volts(__func__, kChargerVoltage); }

int charge_get_chrcur(char* buf, size_t size) {
  return read_logged(__func__, kCurrent, buf, std::min<size_t>(size, 33))
             ? static_cast<int>(std::strlen(buf))
             : -1;
}

int charge_get_usbin() { return node_number(__func__, kUsbOnline) == 1 ? 1 : 0; }
int charge_get_acin() { return node_number(__func__, kAcOnline) == 1 ? 1 : 0; }

std::optional<int> battery_current() {
  char text[17];
  if (!read_logged(__func__, kFuelGauge, text, sizeof(text))) return std::nullopt;
  if (text[0] == '\0') {
    FLOG("%s: %s gave no value\n", kFuelGauge);
    return std::nullopt;
  }
  return std::atoi(text);
}

int enable_charge() { return write_stop_charge(__func__, "0"); }
int disable_charge() { return write_stop_charge(__func__, "1"); }

int test_charge_start() {
  ui_clear_screen();
  ui_show_title("- 充电");
  gr_flip();
  FLOG("%s: start\n");
  return run_worker_page({.item = ITEM_CHARGE,
                          .running = charge_running,
                          .worker = charge_thread,
                          .name = "charge_thread",
                          .pass_label = "成功",
                          .fail_label = "失败",
                          .settle_ms = 10,
                          .hide_pass = true});
}

}  // namespace linecheck
