// The acceleration and gyroscope tests (automatic: a worker polls events until every axis has
// passed or 20 s have gone).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>

#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "sensors/sensor_hal.h"
#include "sensors/sensors_common.h"
#include "sensors/sensors_worker.h"

namespace linecheck {

namespace {

constexpr int kBatch = 16;
constexpr int kAxes = 3;
// The case's limit in program time: it holds whether or not events come.
constexpr std::chrono::seconds kAxisLimit{20};
constexpr const char* kAxisNames[kAxes] = {"X轴:", "Y轴:", "Z轴:"};
constexpr const char* kAxisPassLogs[kAxes] = {"%s: x_pass\n", "%s: y_pass\n", "%s: z_pass\n"};

// The state of one automatic axis test, reset at its start.
struct AxisTest {
  const char* worker_name = "";  // the worker's log lines begin with it
  int type_num = -1;             // the sensor's index in the list
  int axis_row = 0;
  int result = RL_NA;
  bool passed[kAxes] = {};
  time_t start = 0;  // for the case's duration line
};

AxisTest asensor{"asensor_thread"};
// Cleared when the case's limit has passed; the worker is then interrupted in its poll.
std::atomic<bool> axis_running{false};
AxisTest gsensor{"gsensor_thread"};
int gsensor_flush_count = 0;
float gsensor_rest[kAxes] = {};
bool gsensor_rest_set = false;

void mark_axis_passed(AxisTest& test, int axis) {
  test.passed[axis] = true;
  factory_log(kAxisPassLogs[axis], test.worker_name);
  ui_show_text(test.axis_row + axis, 6, "通过!");
  gr_flip();
}

bool all_passed(const AxisTest& test) { return test.passed[0] && test.passed[1] && test.passed[2]; }

// Earth gravity on an axis, in m/s². A value beyond ±1,000 comes from a driver that reports
// milli-units (9,810 is 9.81).
bool gravity_on_axis(float value) {
  if (!reading_in_int_range(value)) return false;
  if (std::fabs(value) > 1000) value /= 1000;
  return (value > 8 && value < 11) || (value > -11 && value < -8);
}

void asensor_event(const sensors_event_t& event) {
  log_values(asensor.worker_name, event);
  for (int axis = 0; axis < kAxes; ++axis) {
    if (!asensor.passed[axis] && gravity_on_axis(event.data[axis])) mark_axis_passed(asensor, axis);
  }
}

void gsensor_event(const sensors_event_t& event) {
  log_values(gsensor.worker_name, event);
  if (!gsensor_rest_set) {
    if (event.data[0] != 0 && event.data[1] != 0 && event.data[2] != 0) {
      for (int axis = 0; axis < kAxes; ++axis) gsensor_rest[axis] = event.data[axis];
      gsensor_rest_set = true;
    }
    return;
  }
  for (int axis = 0; axis < kAxes; ++axis) {
    const float value = event.data[axis];
    if (!reading_in_int_range(value)) continue;
    const int whole = static_cast<int>(value);
    if (!gsensor.passed[axis] && (whole < -3 || whole > 3) && value != gsensor_rest[axis] &&
        gsensor_flush_count > 0) {
      mark_axis_passed(gsensor, axis);
    }
  }
}

// Polls until every axis has passed (1), or 20 s have gone since the worker started, a poll
// failed or the case stopped the worker at its limit (2).
void run_axis_worker(AxisTest& test, void (*on_event)(const sensors_event_t&)) {
  const sensor_t* sensor = sensor_at(test.type_num);
  factory_log("%s: activate sensor: %s success!!! type_num = %d.\n", test.worker_name, sensor->name,
              test.type_num);
  const time_t start = platform::time(nullptr);
  sensors_event_t events[kBatch];
  while (true) {
    const int n = sensor_poll(events, kBatch);
    if (n == -EINTR && axis_running) continue;
    if (n == -EINTR) log_worker_stopped(test.worker_name);
    if (n < 0) {
      test.result = RL_FAIL;
      return;
    }
    for (int i = 0; i < n; ++i) {
      log_event(test.worker_name, events[i]);
      if (&test == &gsensor && events[i].type == SENSOR_TYPE_META_DATA) {
        ++gsensor_flush_count;
        factory_log("%s: data flush completed!\n", test.worker_name);
      } else if (events[i].type == sensor->type) {
        on_event(events[i]);
      }
    }
    if (all_passed(test)) {
      test.result = RL_PASS;
      return;
    }
    if (platform::time(nullptr) - start > 19) {
      test.result = RL_FAIL;
      return;
    }
  }
}

void asensor_thread() { run_axis_worker(asensor, asensor_event); }

void gsensor_thread() { run_axis_worker(gsensor, gsensor_event); }

// Runs the worker until it ends by itself, or for the case's limit: a sensor that sends nothing
// leaves the worker in its poll, which is then interrupted (the result stays a failure). False
// when the worker cannot be started.
bool run_with_limit(void (*worker)(), const char* case_name, const char* worker_name) {
  axis_running = true;
  SensorWorker thread;
  if (!thread.start(worker, case_name, worker_name)) return false;
  if (!thread.wait_ended(platform::real_duration(kAxisLimit))) {
    axis_running = false;
    thread.stop();
  }
  thread.join();
  return true;
}

// The acceleration and gyroscope cases: page, worker, final line, result.
int axis_case(const char* case_name, AxisTest& test, int item, const char* title,
              const char* lines[2], const char* sensor_name, void (*worker)(),
              const char* casetime_log) {
  const char* worker_name = test.worker_name;
  test = AxisTest{};
  test.worker_name = worker_name;
  test.start = platform::time(nullptr);
  int row = sensor_page_start(title);
  if (sensor_loaded != 0) {
    show_open_failure(row);
  } else {
    row = ui_show_text(row, 0, lines[0]);
    row = ui_show_text(row, 0, lines[1]);
    ui_set_color(CL_GREEN);
    test.axis_row = row;
    for (const char* axis : kAxisNames) row = ui_show_text(row, 0, axis);
    gr_flip();
    test.type_num = sensor_enable(sensor_name);
    factory_log("%s: test msensor ID is %d~\n", case_name, test.type_num);
    if (test.type_num < 0) {
      show_open_failure(row);
    } else {
      if (!run_with_limit(worker, case_name, worker_name)) test.result = RL_FAIL;
      ui_set_color(test.result == RL_PASS ? CL_GREEN : CL_RED);
      ui_show_text(row + 1, 0, test.result == RL_PASS ? "测试成功!" : "测试失败!");
      gr_flip();
      sensor_disable(sensor_name);
    }
  }
  save_result(item, test.result);
  factory_log(casetime_log, case_name, static_cast<long>(platform::time(nullptr) - test.start));
  platform::usleep(500 * 1000);
  return test.result;
}

}  // namespace

int test_asensor_start() {
  const char* lines[2] = {"加速度传感器测试中...",
                          "请将手机水平、垂直和横向摆放!"};
  return axis_case(__func__, asensor, ITEM_ASENSOR, "- 加速度传感器", lines,
                   "Accelerometer Sensor", asensor_thread,
                   "%s: mmitest casetime asensor is %ld s\n");
}

int test_gsensor_start() {
  gsensor_flush_count = 0;
  gsensor_rest_set = false;
  const char* lines[2] = {"陀螺仪传感器测试中...", "请摇动手机!"};
  return axis_case(__func__, gsensor, ITEM_GSENSOR, "- 陀螺仪传感器", lines,
                   "Gyroscope Sensor", gsensor_thread, "%s: mmitest casetime gsensor is %ld s\n");
}

}  // namespace linecheck
