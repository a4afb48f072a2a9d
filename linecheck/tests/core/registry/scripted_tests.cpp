#include "scripted_tests.h"

#include <condition_variable>
#include <mutex>

#include "core/registry.h"

namespace registry_test {

// The mutex that guards the lookups is private to this file, so code that edits the map directly
// cannot take it. Entries have to be set while no double can be running.
std::map<std::string, Script> scripts;

namespace {

// Guards call_list, held and the reads and clearing of scripts that happen in this file.
std::mutex calls_mutex;
std::vector<std::string> call_list;
std::condition_variable held_cond;
// Holds one name at most. It is empty when nothing is held, and no double has an empty name, so
// none then waits.
std::string held;

// The common body of the doubles: logs the name, copies the script, waits out a hold, saves and
// returns. The name must match the key used in scripts and in hold() letter for letter, or the
// defaults apply.
int scripted(const char* name, int id) {
  Script s;
  {
    std::lock_guard lock(calls_mutex);
    // Logged before the wait, so calls() already shows a function that is being held.
    call_list.emplace_back(name);
    const auto it = scripts.find(name);
    // Copied rather than referenced, since reset() may clear the map while this call waits.
    if (it != scripts.end()) s = it->second;
  }
  {
    std::unique_lock lock(calls_mutex);
    // The predicate compares text, lets an unheld call through at once and sends a spurious
    // wake-up back to sleep. The wait gives up the mutex, so calls() and release() still work
    // meanwhile.
    held_cond.wait(lock, [name] { return held != name; });
  }
  // Saved outside the lock and after the hold, so a held function has no result yet. A negative id
  // means there is no item to save for.
  if (id >= 0 && s.result != 0) linecheck::save_result(id, s.result);
  return s.code;
}

}  // namespace

// Returns a copy, so the caller can walk through it while other threads keep adding calls.
std::vector<std::string> calls() {
  std::lock_guard lock(calls_mutex);
  return call_list;
}

// A second hold replaces the first and wakes nobody. Call it before the function starts, because a
// call already past its wait is not stopped.
void hold(const std::string& name) {
  std::lock_guard lock(calls_mutex);
  held = name;
}

void release() {
  {
    std::lock_guard lock(calls_mutex);
    held.clear();
  }
  // Several threads can be waiting under the same name, so all of them are woken, after the lock
  // is given up.
  held_cond.notify_all();
}

// Clears the log and the scripts but leaves a hold in place; that needs release().
void reset() {
  std::lock_guard lock(calls_mutex);
  call_list.clear();
  scripts.clear();
}

}  // namespace registry_test

namespace linecheck {

int test_asensor_start() { return registry_test::scripted("test_asensor_start", ITEM_ASENSOR); }
int test_msensor_start() { return registry_test::scripted("test_msensor_start", ITEM_MSENSOR); }
int test_gsensor_start() { return registry_test::scripted("test_gsensor_start", ITEM_GSENSOR); }
int test_lsensor_start() { return registry_test::scripted("test_lsensor_start", ITEM_LSENSOR); }
int test_psensor_start() { return registry_test::scripted("test_psensor_start", ITEM_PSENSOR); }
int test_fingersor_start() {
  return registry_test::scripted("test_fingersor_start", ITEM_FINGERPRINT);
}
int cali_asensor_start() {
  return registry_test::scripted("cali_asensor_start", ITEM_CALI_ASENSOR);
}
int cali_gsensor_start() {
  return registry_test::scripted("cali_gsensor_start", ITEM_CALI_GSENSOR);
}
int cali_msensor_start() {
  return registry_test::scripted("cali_msensor_start", ITEM_CALI_MSENSOR);
}
int cali_prosensor_start() {
  return registry_test::scripted("cali_prosensor_start", ITEM_CALI_PROSENSOR);
}
// Saves under the same item as cali_prosensor_start, so only the name in calls() tells which of
// the two ran.
int cali_auto_prosensor_start() {
  return registry_test::scripted("cali_auto_prosensor_start", ITEM_CALI_PROSENSOR);
}
int test_bt_start() { return registry_test::scripted("test_bt_start", ITEM_BT); }
// A pretest shares its item with the matching start function but has a script of its own, so the
// two can be given different outcomes.
int test_bt_pretest() { return registry_test::scripted("test_bt_pretest", ITEM_BT); }
int test_wifi_start() { return registry_test::scripted("test_wifi_start", ITEM_WIFI); }
int test_wifi_pretest() { return registry_test::scripted("test_wifi_pretest", ITEM_WIFI); }
int test_gps_start() { return registry_test::scripted("test_gps_start", ITEM_GPS); }
int test_gps_pretest() { return registry_test::scripted("test_gps_pretest", ITEM_GPS); }
int test_fm_start() { return registry_test::scripted("test_fm_start", ITEM_FM); }
int test_nfc_start() { return registry_test::scripted("test_nfc_start", ITEM_NFC); }
int test_fcamera_start() { return registry_test::scripted("test_fcamera_start", ITEM_FCAMERA); }
int test_bcamera_start() { return registry_test::scripted("test_bcamera_start", ITEM_BCAMERA); }
int test_flashlight_start() {
  return registry_test::scripted("test_flashlight_start", ITEM_FLASHLIGHT);
}
int test_facamera_start() { return registry_test::scripted("test_facamera_start", ITEM_FACAMERA); }
int test_acamera_start() { return registry_test::scripted("test_acamera_start", ITEM_ACAMERA); }
int test_mainloopback_start() {
  return registry_test::scripted("test_mainloopback_start", ITEM_MAINLOOPBACK);
}
int test_assisloopback_start() {
  return registry_test::scripted("test_assisloopback_start", ITEM_ASSISLOOPBACK);
}
int test_receiver_start() { return registry_test::scripted("test_receiver_start", ITEM_RECEIVER); }
int test_headset_start() { return registry_test::scripted("test_headset_start", ITEM_HEADSET); }
int test_soundtrigger_start() {
  return registry_test::scripted("test_soundtrigger_start", ITEM_SOUNDTRIGGER);
}
int test_lcd_start() { return registry_test::scripted("test_lcd_start", ITEM_LCD); }
int test_tp_start() { return registry_test::scripted("test_tp_start", ITEM_TP); }
int test_multitouch_start() {
  return registry_test::scripted("test_multitouch_start", ITEM_MULTITOUCH);
}
int test_key_start() { return registry_test::scripted("test_key_start", ITEM_KEY); }
int test_vb_bl_start() { return registry_test::scripted("test_vb_bl_start", ITEM_BACKLIGHT); }
int test_led_start() { return registry_test::scripted("test_led_start", ITEM_LED); }
int test_sdcard_start() { return registry_test::scripted("test_sdcard_start", ITEM_SDCARD); }
int test_sdcard_pretest() { return registry_test::scripted("test_sdcard_pretest", ITEM_SDCARD); }
int test_charge_start() { return registry_test::scripted("test_charge_start", ITEM_CHARGE); }
int test_rtc_start() { return registry_test::scripted("test_rtc_start", ITEM_RTC); }
int test_otg_start() { return registry_test::scripted("test_otg_start", ITEM_OTG); }
int test_emmc_start() { return registry_test::scripted("test_emmc_start", ITEM_EMMC); }
int test_sim_start() { return registry_test::scripted("test_sim_start", ITEM_SIM); }
int test_sim_pretest() { return registry_test::scripted("test_sim_pretest", ITEM_SIM); }
int test_tel_start() { return registry_test::scripted("test_tel_start", ITEM_TEL); }
// From here on the functions have no item: with -1 the scripted result is ignored and only the
// button code has an effect.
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
