// The magnetic field test: a reader of events and a display share the latest event and the
// axis mask under one mutex; a watchdog fails the test when no event at all has arrived within
// 5 s. The operator's key (or the key a worker queues) ends the wait.
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/thread_start.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "sensors/sensor_hal.h"
#include "sensors/sensors_common.h"
#include "sensors/sensors_worker.h"

namespace linecheck {

namespace {

constexpr int kMagneticBatch = 100;
constexpr float kMagneticChange = 20.0f;  // µT from the first reading
constexpr int kAllAxes = 7;
constexpr const char* kMagneticLabels[3] = {"Azimuth:", "Pitch:", "Roll:"};

struct MagneticTest {
  std::mutex mutex;
  std::condition_variable data_cond;
  // Under mutex.
  sensors_event_t latest{};
  sensors_event_t reference{};
  bool reference_set = false;
  bool data_arrived = false;
  int axis_mask = 0;
  bool running = false;
  bool passed = false;
  unsigned batches = 0;  // batches taken so far: the display waits for the next one
  // Set before the workers start.
  int type_num = -1;
  int status_row = 0;
};

MagneticTest msensor;

bool msensor_running() {
  std::lock_guard lock(msensor.mutex);
  return msensor.running;
}

// Takes one batch under the data lock; true when every axis has passed.
bool take_batch(const sensors_event_t* events, int count, int type) {
  std::lock_guard lock(msensor.mutex);
  for (int i = 0; i < count; ++i) {
    const sensors_event_t& event = events[i];
    log_event("msensor_thread", event);
    msensor.latest = event;
    msensor.data_arrived = true;
    if (event.type != type) continue;
    if (!msensor.reference_set) {
      // A reading no int holds is never the reference (nor a change, below).
      if (!reading_in_int_range(event.data[0]) || !reading_in_int_range(event.data[1]) ||
          !reading_in_int_range(event.data[2])) {
        continue;
      }
      msensor.reference = event;
      msensor.reference_set = true;
      continue;
    }
    for (int axis = 0; axis < 3; ++axis) {
      if (reading_in_int_range(event.data[axis]) &&
          std::fabs(event.data[axis] - msensor.reference.data[axis]) > kMagneticChange) {
        msensor.axis_mask |= 1 << axis;
      }
    }
  }
  ++msensor.batches;
  if (msensor.axis_mask == kAllAxes) {
    msensor.passed = true;
    msensor.running = false;
  }
  msensor.data_cond.notify_all();
  return msensor.passed;
}

void msensor_thread() {
  const sensor_t* sensor = sensor_at(msensor.type_num);
  FLOG("%s: activate sensor: %s success! type = %d.\n", sensor->name, sensor->type);
  sensors_event_t events[kMagneticBatch];
  platform::sleep(1);
  if (!msensor_running()) {
    log_worker_stopped(__func__);
    return;
  }
  int n = sensor_poll(events, kMagneticBatch);
  FLOG("%s: mmitest: discard the first time data, data_num = %d\n", n);
  while (true) {
    if (!msensor_running()) {
      log_worker_stopped(__func__);
      return;
    }
    n = sensor_poll(events, kMagneticBatch);
    if (n == -EINTR) continue;
    if (n < 0) {
      FLOG("%s: device poll failed!\n\n");
      return;
    }
    FLOG("%s: device poll data_num = %d\n", n);
    if (take_batch(events, n, sensor->type)) return;
  }
}

void show_magnetic_lines(const sensors_event_t& event, int mask) {
  char lines[3][64];
  for (int axis = 0; axis < 3; ++axis) {
    std::snprintf(lines[axis], sizeof(lines[axis]), "%s  %5.1f", kMagneticLabels[axis],
                  event.data[axis]);
  }
  factory_log("%s: mmi test msensor data: <%s,%s,%s>\n\n", "Msensor_show", lines[0], lines[1],
              lines[2]);
  ui_clear_rows(msensor.status_row, 3);
  for (int axis = 0; axis < 3; ++axis) {
    ui_set_color((mask & (1 << axis)) != 0 ? CL_GREEN : CL_WHITE);
    ui_show_text(msensor.status_row + axis, 0, lines[axis]);
  }
  gr_flip();
}

void Msensor_show() {
  std::unique_lock lock(msensor.mutex);
  unsigned seen = msensor.batches;
  while (msensor.running) {
    msensor.data_cond.wait(lock, [&] { return !msensor.running || msensor.batches != seen; });
    if (!msensor.running) break;
    seen = msensor.batches;
    const sensors_event_t latest = msensor.latest;
    const int mask = msensor.axis_mask;
    lock.unlock();
    show_magnetic_lines(latest, mask);
    lock.lock();
  }
  if (!msensor.passed) return;
  const sensors_event_t latest = msensor.latest;
  const int mask = msensor.axis_mask;
  lock.unlock();
  show_magnetic_lines(latest, mask);
  push_virtual_key(1);
  ui_set_color(CL_GREEN);
  ui_show_text(12, 0, "测试成功!");
  gr_flip();
  FLOG("%s: mmitest msensor test pass\n");
  platform::sleep(1);
}

// Queues the fail key when, 5 s after its start, the test has neither passed nor seen any
// event; cancelled (and joined) when the case ends first.
class MagneticWatchdog {
 public:
  MagneticWatchdog() {
    started_ = start_thread(
        thread_, [this] { watch(); }, "run_magnetic_test", "watchdog");
  }
  bool started() const { return started_; }
  ~MagneticWatchdog() { cancel(); }
  MagneticWatchdog(const MagneticWatchdog&) = delete;
  MagneticWatchdog& operator=(const MagneticWatchdog&) = delete;

  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    cond_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch() {
    {
      std::unique_lock lock(mutex_);
      const auto limit = platform::real_duration(std::chrono::seconds(5));
      if (cond_.wait_for(lock, limit, [this] { return cancelled_; })) return;
    }
    bool fail;
    {
      std::lock_guard lock(msensor.mutex);
      fail = !msensor.passed && !msensor.data_arrived;
    }
    if (fail) push_virtual_key(2);
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  bool cancelled_ = false;
  bool started_ = false;
  std::thread thread_;
};

int run_magnetic_test() {
  {
    std::lock_guard lock(msensor.mutex);
    msensor.axis_mask = 0;
    msensor.running = true;
    msensor.passed = false;
    msensor.data_arrived = false;
    msensor.reference_set = false;
    msensor.batches = 0;
  }
  MagneticWatchdog watchdog;
  SensorWorker reader, display;
  // Without any of its threads the case cannot judge, or cannot end by itself: a failure.
  const bool started = watchdog.started() &&
                       reader.start(msensor_thread, __func__, "msensor_thread") &&
                       display.start(Msensor_show, __func__, "Msensor_show");
  const int code = started ? ui_handle_button(nullptr, nullptr, nullptr) : RL_FAIL;
  watchdog.cancel();
  {
    std::lock_guard lock(msensor.mutex);
    msensor.running = false;
    msensor.data_cond.notify_all();
  }
  reader.stop();
  display.join();
  return code;
}

}  // namespace

int test_msensor_start() {
  const time_t start = platform::time(nullptr);
  int result = RL_NA;
  int row = sensor_page_start("- 磁传感器", "Magnetic field Sensor");
  if (sensor_loaded != 0) {
    show_open_failure(row);
  } else {
    row = ui_show_text(row, 0, "磁传感器测试中...");
    row = ui_show_text(row, 0, "请摇动手机!");
    msensor.status_row = row;
    gr_flip();
    msensor.type_num = sensor_enable("Magnetic field Sensor");
    if (msensor.type_num < 0) {
      show_open_failure(row);
    } else {
      result = run_magnetic_test();
      sensor_disable("Magnetic field Sensor");
      gr_flip();
    }
  }
  save_result(ITEM_MSENSOR, result);
  FLOG("%s: mmitest casetime msensor is %ld s\n",
       static_cast<long>(platform::time(nullptr) - start));
  platform::usleep(500 * 1000);
  return result;
}

}  // namespace linecheck
