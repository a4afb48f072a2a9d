// GPS test (item 23): the GPS module is started, its satellite reports watched, and the test
// passes when more than three satellites are in view and one of them has an SNR of 35 or more
// within 30 s. The same open runs in the background of an automatic run, whose pre-test judges
// the last report.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/thread_start.h"
#include "core/ui.h"
#include "gps/gps.h"
#include "platform/clock.h"
#include "platform/handset_root.h"
#include "platform/hw/gps.h"
#include "platform/shell.h"
#include "platform/wake_lock.h"

namespace linecheck {

void sv_status_callback(const GpsSatelliteStatus* status);
void processThread_show();
void gps_show_result(int state);

namespace {

constexpr int kWindowSeconds = 30;
constexpr int kStatusRow = 4;
constexpr const char* kWakeLock = "gps_native_test";

// The satellite report, written by the module's thread and copied by the page under the lock.
struct SatelliteReport {
  int count = 0;           // satellites in view at the last report, as reported (0 if negative)
  int previous_count = 0;  // the count of the report before
  int snr[GPS_MAX_SATELLITES] = {};  // one per satellite of the last report, at most 32
  int stored() const { return std::min(count, GPS_MAX_SATELLITES); }
};

std::mutex report_lock;
SatelliteReport report;
int sPreTest = 0;

// Open and close run from the test and from an automatic run's background thread.
std::mutex open_lock;
const GpsInterface* sGpsIntrfc = nullptr;  // kept for the life of the process once obtained
int gps_opened = 0;

std::atomic<time_t> open_time{0};
int seconds_left = kWindowSeconds;
int report_rows_shown = 0;  // the count and SNR lines on the page now (the worker's own)
std::atomic<bool> gps_running{false};

SatelliteReport copy_report() {
  std::lock_guard lock(report_lock);
  return report;
}

void set_count_zero() {
  std::lock_guard lock(report_lock);
  report.count = 0;
}

// The SNR as a whole number, truncated (values no int holds count as 0).
int whole_snr(float snr) {
  if (!(std::fabs(snr) < 2e9f)) return 0;
  return static_cast<int>(snr);
}

void location_callback(const void*) {}
void status_callback(const void*) {}
void nmea_callback(int64_t, const char*, int) {}
void set_capabilities_callback(uint32_t) {}
void request_utc_time_callback() {}

void acquire_wakelock_callback() {
  platform::acquire_wake_lock(platform::PARTIAL_WAKE_LOCK, kWakeLock);
}

void release_wakelock_callback() { platform::release_wake_lock(kWakeLock); }

struct ThreadStart {
  void (*start)(void*);
  void* arg;
};

void* run_thread(void* p) {
  const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(p));
  start->start(start->arg);
  return nullptr;
}

pthread_t create_thread_callback(const char* name, void (*start)(void*), void* arg) {
  FLOG("%s: %s called\n", name);
  auto routine = std::make_unique<ThreadStart>(ThreadStart{start, arg});
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, run_thread, routine.get()) == 0) routine.release();
  return thread;
}

GpsCallbacks sGpsCallbacks = {
    40,  // the table's size on the handset: ten entries of four bytes
    location_callback,
    status_callback,
    sv_status_callback,
    nmea_callback,
    set_capabilities_callback,
    acquire_wakelock_callback,
    release_wakelock_callback,
    create_thread_callback,
    request_utc_time_callback,
};

// The module's device, opened once and kept with the interface it hands out.
gps_device_t* sGpsDevice = nullptr;

// The module's GPS interface, or null (logged as the open's).
const GpsInterface* get_interface() {
  constexpr const char* kOpen = "gpsOpen";
  if (sGpsDevice == nullptr) {
    const hw_module_t* module = nullptr;
    if (hw_get_module(GPS_HARDWARE_MODULE_ID, &module) != 0 || module == nullptr) return nullptr;
    factory_log("%s: mmitest call hw_get_module() success\n", kOpen);
    hw_device_t* device = nullptr;
    if (module->methods->open(module, GPS_HARDWARE_DEVICE, &device) != 0 || device == nullptr) {
      return nullptr;
    }
    factory_log("%s: mmitest call open() GPS MODULE success\n", kOpen);
    sGpsDevice = reinterpret_cast<gps_device_t*>(device);
  }
  return sGpsDevice->get_gps_interface(sGpsDevice);
}

void* worker(void*) {
  processThread_show();
  return nullptr;
}

}  // namespace

void sv_status_callback(const GpsSatelliteStatus* status) {
  std::lock_guard lock(report_lock);
  report.previous_count = report.count;
  report.count = std::max(status->count, 0);
  sPreTest = report.count;
  FLOG("%s: gps callback: sPreTest = %d\n", sPreTest);
  for (int i = 0; i < report.stored(); ++i) report.snr[i] = whole_snr(status->satellites[i].snr);
}

int gpsOpen() {
  {
    std::lock_guard lock(report_lock);
    sPreTest = 0;
  }
  std::lock_guard lock(open_lock);
  if (gps_opened != 0) {
    FLOG("%s: Gps is already enabled\n");
    return 0;
  }
  std::remove(platform::handset_path("/data/gps_outdirfile.txt").c_str());
  platform::shell(("rm " + platform::handset_path("/data/gps/log") + "/*").c_str());
  if (sGpsIntrfc == nullptr) {
    const GpsInterface* gps = get_interface();
    if (gps == nullptr) {
      FLOG("%s: mmitest call get_gps_interface() failed\n");
      return -1;
    }
    FLOG("%s: mmitest call get_gps_interface() success\n");
    if (gps->init(&sGpsCallbacks) != 0) {
      FLOG("%s: mmitest sGpsIntrfc->init(&sGpsCallbacks) failed\n");
      return -1;
    }
    sGpsIntrfc = gps;
    platform::sleep(1);
  }
  const int ret = sGpsIntrfc->start();
  if (ret == 0) {
    FLOG("%s: mmitest sGpsIntrfc->start() success\n");
  } else {
    FLOG("%s: mmitest sGpsIntrfc->start() failed,ret = %d\n", ret);
  }
  gps_opened = 1;
  open_time = platform::time(nullptr);
  FLOG("%s: mmitest gOpenTime=%ld\n", static_cast<long>(open_time.load()));
  set_count_zero();
  return 0;
}

int gpsClose() {
  std::lock_guard lock(open_lock);
  if (sGpsIntrfc != nullptr) {
    const int ret = sGpsIntrfc->stop();
    FLOG("%s: sGpsIntrfc->stop() ret=%d\n", ret);
  }
  set_count_zero();
  gps_opened = 0;
  return 0;
}

void gps_show_result(int state) {
  char status[64];
  ui_clear_rows(kStatusRow, 2);
  switch (state) {
    case 0:
      std::snprintf(status, sizeof status, "%s", "测试失败!");
      break;
    case 1:
      std::snprintf(status, sizeof status, "%s", "测试成功!");
      break;
    case 2:
      std::snprintf(status, sizeof status, "%s, %ds", "扫描中...", seconds_left);
      break;
    default:
      FLOG("%s: wrong show result\n");
      return;
  }
  const SatelliteReport shown = copy_report();
  ui_set_color(CL_WHITE);
  int row = ui_show_text(kStatusRow, 0, status);
  // The rows of the report before (its count line and its SNR lines), and those of whatever
  // report was drawn last, which may be this one again: text is never drawn over itself.
  const int drawn_before =
      std::max(std::min(shown.previous_count, GPS_MAX_SATELLITES) + 1, report_rows_shown);
  const int first_report_row = row;
  ui_clear_rows(row, std::clamp(max_rows + 2 - row, 0, drawn_before));
  ui_set_color(CL_WHITE);
  char line[32];
  std::snprintf(line, sizeof line, "GPS NUM: %d", shown.count);
  row = ui_show_text(row, 0, line);
  gr_flip();
  for (int i = 0; i < shown.stored(); ++i) {
    std::snprintf(line, sizeof line, "GPS SNR: %d", shown.snr[i]);
    row = ui_show_text(row, 0, line);
  }
  report_rows_shown = row - first_report_row;
  gr_flip();
}

void processThread_show() {
  set_count_zero();
  seconds_left = kWindowSeconds;
  report_rows_shown = 0;  // the page was drawn afresh
  while (gps_running) {
    const time_t now = platform::time(nullptr);
    FLOG("%s: now_time = %ld, open_time=%ld\n", static_cast<long>(now),
         static_cast<long>(open_time.load()));
    const SatelliteReport seen = copy_report();
    const bool strong = std::any_of(seen.snr, seen.snr + seen.stored(),
                                    [](int snr) { return snr >= 35; });
    if (seen.count > 3 && strong) {
      gps_show_result(1);
      FLOG("%s: mmitest GPS Test PASS Catch the Star\n");
      push_virtual_key(1);
      platform::sleep(3);
      break;
    }
    if (now - open_time > kWindowSeconds) {
      gps_show_result(0);
      FLOG("%s: mmitest GPS Test FAILED\n");
      push_virtual_key(2);
      platform::sleep(1);
      break;
    }
    gps_show_result(2);
    FLOG("%s: mmitest GPS Testing ......\n");
    platform::sleep(1);
    --seconds_left;
  }
}

int test_gps_start() {
  ui_clear_screen();
  ui_show_title("- GPS定位");
  ui_set_color(CL_WHITE);
  ui_show_text(2, 0, "请等待...");
  gr_flip();
  const int ret = gpsOpen();
  if (ret < 0) {
    FLOG("%s: gps open failed ret = %d\n", ret);
    return -1;
  }
  open_time = platform::time(nullptr);
  gps_running = true;
  pthread_t thread;
  int result = RL_FAIL;  // nothing judged without the worker
  if (start_pthread(&thread, worker, nullptr, __func__, "processThread_show")) {
    platform::usleep(10 * 1000);
    result = ui_handle_button("成功", nullptr, "失败");
    gps_running = false;
    pthread_join(thread, nullptr);
  }
  gps_running = false;
  gpsClose();
  save_result(ITEM_GPS, result);
  platform::usleep(500 * 1000);
  return result;
}

void gps_reset_for_tests() {
  std::lock_guard lock(open_lock);
  if (sGpsIntrfc != nullptr) sGpsIntrfc->cleanup();
  sGpsIntrfc = nullptr;
  if (sGpsDevice != nullptr) sGpsDevice->common.close(&sGpsDevice->common);
  sGpsDevice = nullptr;
  gps_opened = 0;
  std::lock_guard report_guard(report_lock);
  report = SatelliteReport{};
  sPreTest = 0;
}

int test_gps_pretest() {
  int seen = 0;
  {
    std::lock_guard lock(report_lock);
    seen = sPreTest;
  }
  FLOG("%s: pretest:sPreTest = %d\n", seen);
  const int result = seen < 1 ? RL_FAIL : RL_PASS;
  save_result(ITEM_GPS, result);
  return result;
}

}  // namespace linecheck
