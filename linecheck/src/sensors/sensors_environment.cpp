// The pressure test (a worker polls the module until a plausible reading changes) and the
// light/proximity test (a worker reads the two input devices until the lux value has changed
// twice and two distance events have come). Both wait for the operator's key.
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/unique_fd.h"
#include "core/config.h"
#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "platform/input.h"
#include "sensors/sensor_hal.h"
#include "sensors/sensors_common.h"
#include "sensors/sensors_worker.h"

namespace linecheck {

namespace {

constexpr int kBatch = 16;

// The test's thread and the worker both use running and passed while the worker runs, so these are
// atomic. type_num and row are plain because they are set before the worker starts and not changed
// while it runs.
struct PressureTest {
  std::atomic<bool> running{false};
  std::atomic<bool> passed{false};
  int type_num = -1;
  int row = 0;
};

PressureTest psensor;
float psensor_previous = 0;  // the last reading seen, kept from run to run

// The colour follows passed, so the caller must judge a reading before showing it. Once passed is
// set, later readings of the same batch stay green even when they are out of range.
void show_pressure(float reading) {
  ui_clear_rows(psensor.row, 2);
  ui_set_color(psensor.passed ? CL_GREEN : CL_RED);
  char line[64];
  std::snprintf(line, sizeof(line), "%s %5.1f hPa", "当前气压值:", reading);
  ui_show_text(psensor.row, 0, line);
  gr_flip();
}

// Ends in one of three ways: after a pass, on a poll error, or when running is cleared. After a
// poll error nothing queues a key, so the test goes on waiting for the operator.
void psensor_thread() {
  const sensor_t* sensor = sensor_at(psensor.type_num);
  FLOG("%s: activate sensor success!!!: sensor name = %s, type_num = %d;\n", sensor->name,
       psensor.type_num);
  sensors_event_t events[kBatch];
  while (psensor.running) {
    const int n = sensor_poll(events, kBatch);
    // The stop signal ends the poll with -EINTR; going back to the loop condition is what makes
    // the worker notice that running was cleared.
    if (n == -EINTR) continue;
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
      log_event(__func__, events[i]);
      // Events of another type are logged but neither judged nor shown.
      if (events[i].type != sensor->type) continue;
      const float reading = events[i].pressure;
      FLOG("%s: (type_num = %d, data.type = %d)!!\n", psensor.type_num, events[i].type);
      FLOG("%s: mmitest pressure value=<%5.1f>\n\n", reading);
      // In a fresh process the previous value is 0, so a first reading of 1013.2 passes at once.
      // If a rerun begins with the same 1013.2 it does not pass, and a different value within 900
      // to 1100 is needed. NaN fails the range comparisons.
      if (reading >= 900 && reading <= 1100 && reading != psensor_previous) psensor.passed = true;
      // Readings out of range are stored too, so 1013.0 after 1200.0 counts as a change even if
      // 1013.0 was seen before.
      psensor_previous = reading;
      show_pressure(reading);
    }
    // Checked after the whole batch, so its remaining readings are still logged and shown before
    // the success line.
    if (psensor.passed) {
      // This key ends the wait in ui_handle_button, and the test then joins this thread while the
      // success line is on screen.
      push_virtual_key(1);
      ui_set_color(CL_GREEN);
      ui_show_text(psensor.row + 2, 0, "测试成功!");
      gr_flip();
      platform::sleep(1);
      return;
    }
  }
  log_worker_stopped(__func__);
}

// Only running is shared while the worker runs. The other fields are reset and first drawn before
// the thread starts, and from then until the join only the worker touches them, so they need no
// lock.
struct LightTest {
  std::atomic<bool> running{false};
  float distance = 1.0f;  // non-zero: far
  int lux = 0;
  int lux_changes = 0;
  int proximity_events = 0;
  bool light_passed = false;
  int status_row = 0;
};

LightTest lsensor;

void show_light_status() {
  ui_clear_rows(lsensor.status_row, 2);
  ui_set_color(CL_RED);
  ui_show_text(lsensor.status_row, 0,
               lsensor.distance != 0 ? "Proximity Sensor Far" : "Proximity Sensor Near");
  char line[64];
  std::snprintf(line, sizeof(line), "%s %d", "Light Sensor Lux: ", lsensor.lux);
  ui_set_color(lsensor.light_passed ? CL_GREEN : CL_RED);
  ui_show_text(lsensor.status_row + 1, 0, line);
  gr_flip();
}

// Opens the input device the configuration names for the sensor; -1 (logged or shown) when
// there is none.
int open_light_device(int sensor, const char* missing_log) {
  const char* name = sensor_names[sensor];
  if (name[0] == '\0') {
    factory_log(missing_log, "lsensor_thread", name);
    return -1;
  }
  const int fd = get_sensor_name(name);
  if (fd < 0) {
    ui_set_color(CL_RED);
    ui_show_text(lsensor.status_row + 2, 0, "打开传感器失败!!!");
    gr_flip();
  }
  return fd;
}

void take_light_event(const platform::input_event& event) {
  // Other event types return before the redraw, so they cost no screen update.
  if (event.type != EV_ABS) return;
  if (event.code == ABS_DISTANCE) {
    lsensor.distance = static_cast<float>(event.value);
    // Each distance event counts, even one that repeats the last value.
    ++lsensor.proximity_events;
  } else if (event.code == ABS_MISC) {
    // The first value is compared with the 0 set at the start: readings 0, 120, 120, 80 give 0, 1,
    // 1, 2 changes, so the light part passes at 80. Later readings cannot undo it.
    if (event.value != lsensor.lux) ++lsensor.lux_changes;
    lsensor.lux = event.value;
    if (lsensor.lux_changes > 1) lsensor.light_passed = true;
  } else {
    return;
  }
  show_light_status();
}

// A device that could not be opened is left out of the wait and the thread goes on with the other
// one.
void lsensor_thread() {
  base::unique_fd devices[2] = {
      base::unique_fd(open_light_device(SENSOR_PXY, "%s: mmitest get pxy sensor %s failed\n")),
      base::unique_fd(open_light_device(SENSOR_LUX, "%s: mmitest get lux sensor %s failed\n"))};
  while (lsensor.running) {
    pollfd ready[2];
    nfds_t count = 0;
    for (const base::unique_fd& device : devices) {
      if (device.valid()) ready[count++] = pollfd{device.get(), POLLIN, 0};
    }
    // The 1 s limit bounds how long a cleared running flag goes unnoticed, so this worker can be
    // joined without a signal. With no device left, count is 0 and the call is merely a pause.
    if (platform::poll(ready, count, 1000) <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      // poll reports errors and hang-ups here even though only POLLIN was asked for, and the read
      // below then finds out that the device has gone.
      if (ready[i].revents == 0) continue;
      platform::input_event event{};
      const ssize_t got = read(ready[i].fd, &event, sizeof(event));
      if (got == static_cast<ssize_t>(sizeof(event))) {
        take_light_event(event);
      } else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        // The device has gone: it is no longer waited on.
        for (base::unique_fd& device : devices) {
          if (device.get() == ready[i].fd) device.reset();
        }
      }
      break;  // one event per wait, the proximity device first
    }
    if (lsensor.light_passed && lsensor.proximity_events > 1) {
      push_virtual_key(1);
      ui_set_color(CL_GREEN);
      ui_show_text(lsensor.status_row + 2, 0, "测试成功!");
      gr_flip();
      platform::sleep(1);
      return;
    }
  }
}

}  // namespace

// psensor_previous is a plain float that the pressure worker writes, so this may be called only
// while no such worker runs.
void sensors_reset_for_tests() {
  sensor_hal_reset_for_tests();
  psensor_previous = 0;
}

int test_psensor_start() {
  const time_t start = platform::time(nullptr);
  // Stays RL_NA when the module does not load or the sensor cannot be enabled; RL_FAIL is set here
  // only when the worker cannot start.
  int result = RL_NA;
  int row = sensor_page_start("- 压力传感器");
  if (sensor_loaded != 0) {
    show_open_failure(row);
  } else {
    row = ui_show_text(row, 0, "气压传感器测试中...");
    psensor.row = row;
    psensor.type_num = sensor_enable("Pressure");
    FLOG("%s: test Psensor ID is %d~\n", psensor.type_num);
    if (psensor.type_num < 0) {
      show_open_failure(row);
    } else {
      psensor.passed = false;
      // Must be set before the worker starts, or its loop could end at once.
      psensor.running = true;
      SensorWorker worker;
      // Without its worker nothing is judged: a failure.
      result = worker.start(psensor_thread, __func__, "psensor_thread")
                   ? ui_handle_button(nullptr, nullptr, nullptr)
                   : RL_FAIL;
      psensor.running = false;
      if (psensor.passed) {
        worker.join();  // it ends by itself after showing the pass
      } else {
        // A poll that gets no events would not see the cleared flag, so this worker has to be
        // interrupted.
        worker.stop();
      }
      // Comes after the worker has ended, because until then it may still be polling the module.
      sensor_disable("Pressure");
    }
  }
  save_result(ITEM_PSENSOR, result);
  FLOG("%s: mmitest casetime lsensor is %ld s\n",
       static_cast<long>(platform::time(nullptr) - start));
  platform::usleep(500 * 1000);
  return result;
}

int test_lsensor_start() {
  const time_t start = platform::time(nullptr);
  lsensor.distance = 1.0f;
  lsensor.lux = 0;
  lsensor.lux_changes = 0;
  lsensor.proximity_events = 0;
  lsensor.light_passed = false;
  ui_clear_screen();
  ui_show_title("- 光距离传感器");
  ui_set_color(CL_WHITE);
  int row = ui_show_text(2, 0, "传感器设备信息:");
  row = ui_show_text(row, 0, "NULL");
  row = ui_show_text(row + 1, 0, "光距离传感器测试中...");
  lsensor.status_row = row;
  show_light_status();
  sensor_load();
  enable_sensor();
  lsensor.running = true;
  SensorWorker worker;
  // Without its worker nothing is judged: a failure.
  const int result = worker.start(lsensor_thread, __func__, "lsensor_thread")
                         ? ui_handle_button(nullptr, nullptr, nullptr)
                         : RL_FAIL;
  lsensor.running = false;
  // Returns at once when the worker never started, so both outcomes share this path.
  worker.join();
  sensor_stop();
  save_result(ITEM_LSENSOR, result);
  FLOG("%s: mmitest casetime lsensor is %ld s\n",
       static_cast<long>(platform::time(nullptr) - start));
  platform::usleep(500 * 1000);
  return result;
}

}  // namespace linecheck
