#include "scripted_tests.h"

#include <condition_variable>
#include <mutex>

#include "core/registry.h"

namespace registry_test {

std::map<std::string, Script> scripts;

namespace {

std::mutex calls_mutex;
std::vector<std::string> call_list;
std::condition_variable held_cond;
std::string held;

int scripted(const char* name, int id) {
  Script s;
  {
    std::lock_guard lock(calls_mutex);
    call_list.emplace_back(name);
    const auto it = scripts.find(name);
    if (it != scripts.end()) s = it->second;
  }
  {
    std::unique_lock lock(calls_mutex);
    held_cond.wait(lock, [name] { return held != name; });
  }
  if (id >= 0 && s.result != 0) linecheck::save_result(id, s.result);
  return s.code;
}

}  // namespace

std::vector<std::string> calls() {
  std::lock_guard lock(calls_mutex);
  return call_list;
}

void hold(const std::string& name) {
  std::lock_guard lock(calls_mutex);
  held = name;
}

void release() {
  {
    std::lock_guard lock(calls_mutex);
    held.clear();
  }
  held_cond.notify_all();
}

void reset() {
  std::lock_guard lock(calls_mutex);
  call_list.clear();
  scripts.clear();
}

}  // namespace registry_test

namespace linecheck {

int test_asensor_start() { return registry_test::scripted("test_asensor_start", 31); }
int test_msensor_start() { return registry_test::scripted("test_msensor_start", 32); }
int test_gsensor_start() { return registry_test::scripted("test_gsensor_start", 34); }
int test_lsensor_start() { return registry_test::scripted("test_lsensor_start", 35); }
int test_psensor_start() { return registry_test::scripted("test_psensor_start", 36); }
int test_fingersor_start() { return registry_test::scripted("test_fingersor_start", 41); }
int cali_asensor_start() { return registry_test::scripted("cali_asensor_start", 51); }
int cali_gsensor_start() { return registry_test::scripted("cali_gsensor_start", 52); }
int cali_msensor_start() { return registry_test::scripted("cali_msensor_start", 53); }
int cali_prosensor_start() { return registry_test::scripted("cali_prosensor_start", 54); }
int cali_auto_prosensor_start() { return registry_test::scripted("cali_auto_prosensor_start", 54); }
int test_bt_start() { return registry_test::scripted("test_bt_start", 21); }
int test_bt_pretest() { return registry_test::scripted("test_bt_pretest", 21); }
int test_wifi_start() { return registry_test::scripted("test_wifi_start", 22); }
int test_wifi_pretest() { return registry_test::scripted("test_wifi_pretest", 22); }
int test_gps_start() { return registry_test::scripted("test_gps_start", 23); }
int test_gps_pretest() { return registry_test::scripted("test_gps_pretest", 23); }
int test_fm_start() { return registry_test::scripted("test_fm_start", 18); }
int test_nfc_start() { return registry_test::scripted("test_nfc_start", 27); }
int test_fcamera_start() { return registry_test::scripted("test_fcamera_start", 6); }
int test_bcamera_start() { return registry_test::scripted("test_bcamera_start", 7); }
int test_flashlight_start() { return registry_test::scripted("test_flashlight_start", 47); }
int test_facamera_start() { return registry_test::scripted("test_facamera_start", 49); }
int test_acamera_start() { return registry_test::scripted("test_acamera_start", 50); }
int test_mainloopback_start() { return registry_test::scripted("test_mainloopback_start", 9); }
int test_assisloopback_start() { return registry_test::scripted("test_assisloopback_start", 10); }
int test_receiver_start() { return registry_test::scripted("test_receiver_start", 12); }
int test_headset_start() { return registry_test::scripted("test_headset_start", 13); }
int test_soundtrigger_start() { return registry_test::scripted("test_soundtrigger_start", 46); }
int test_lcd_start() { return registry_test::scripted("test_lcd_start", 0); }
int test_tp_start() { return registry_test::scripted("test_tp_start", 1); }
int test_multitouch_start() { return registry_test::scripted("test_multitouch_start", 2); }
int test_key_start() { return registry_test::scripted("test_key_start", 3); }
int test_vb_bl_start() { return registry_test::scripted("test_vb_bl_start", 5); }
int test_led_start() { return registry_test::scripted("test_led_start", 44); }
int test_sdcard_start() { return registry_test::scripted("test_sdcard_start", 14); }
int test_sdcard_pretest() { return registry_test::scripted("test_sdcard_pretest", 14); }
int test_charge_start() { return registry_test::scripted("test_charge_start", 16); }
int test_rtc_start() { return registry_test::scripted("test_rtc_start", 24); }
int test_otg_start() { return registry_test::scripted("test_otg_start", 25); }
int test_emmc_start() { return registry_test::scripted("test_emmc_start", 45); }
int test_sim_start() { return registry_test::scripted("test_sim_start", 15); }
int test_sim_pretest() { return registry_test::scripted("test_sim_pretest", 15); }
int test_tel_start() { return registry_test::scripted("test_tel_start", 26); }
int test_cali_info() { return registry_test::scripted("test_cali_info", -1); }
int test_version_show() { return registry_test::scripted("test_version_show", -1); }
int test_phone_info_show() { return registry_test::scripted("test_phone_info_show", -1); }
int phone_reboot() { return registry_test::scripted("phone_reboot", -1); }
int phone_shutdown() { return registry_test::scripted("phone_shutdown", -1); }
int eng_wifi_scan_start() { return registry_test::scripted("eng_wifi_scan_start", -1); }
int eng_bt_scan_start() { return registry_test::scripted("eng_bt_scan_start", -1); }
int wifiClose() { return registry_test::scripted("wifiClose", -1); }
int gpsOpen() { return registry_test::scripted("gpsOpen", -1); }
int gpsClose() { return registry_test::scripted("gpsClose", -1); }

}  // namespace linecheck
