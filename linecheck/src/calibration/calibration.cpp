// The sensor-hub calibrations: acceleration, gyroscope, magnetic and automatic proximity (the
// hub calibrates while a worker shows the live values), and the manual proximity calibration
// in two stages started by the operator.
#include "calibration/calibration.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/thread_start.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "platform/handset_root.h"
#include "platform/nodes.h"
#include "sensors/sensor_hal.h"
#include "sensors/sensors_common.h"
#include "sensors/sensors_worker.h"

namespace linecheck {

namespace {

// Calibrates sensors by writing short text commands to the hub's command node and judging the run
// and finish steps by the number read back from the data node. The four automatic cases share
// hub_calibration: it sends prepare, enables the sensor, waits four seconds while a worker draws
// live values set up in the global live, then sends run and finish. The manual proximity case goes
// through the same three steps twice, each stage begun by the operator's key, on a joined thread
// that returns its result and row through two globals. Finish is sent only after run has answered
// 2, and 0 must follow it for a pass.
constexpr int kCaliDataMax = 128;
constexpr int kBatch = 16;
constexpr int kOpPrepare = 0;
constexpr int kOpRun = 1;
constexpr int kOpFinish = 3;
constexpr int kHubAcceleration = 1;
constexpr int kHubMagnetic = 2;
constexpr int kHubGyroscope = 4;
constexpr int kHubProximity = 8;

// Sorts a failed read by errno alone. Both kinds end in false from read_cali_data, so the choice
// affects only which log line is written.
bool is_open_error(int err) {
  return err == ENOENT || err == EACCES || err == EPERM || err == ECONNREFUSED || err == ENXIO ||
         err == ENOTDIR || err == ENODEV;
}

}  // namespace

int SenCaliCmd(const char* cmd) {
  if (cmd == nullptr) {
    FLOG("%s: cmd is NULL[%d][%s][%d]\n", EINVAL, std::strerror(EINVAL), __LINE__);
    return -1;
  }
  const std::string path = platform::handset_path(kCaliCmdPath);
  const size_t length = std::strlen(cmd);
  const ssize_t written = platform::write_node(path.c_str(), cmd, length);
  // A short write counts as failure: the text "1 4 1" must be taken as 5 bytes in one call, since
  // half a command is not followed by the rest.
  if (written != static_cast<ssize_t>(length)) {
    FLOG("%s: cali_write_cmd ret is %d, byte is %d\n", static_cast<int>(written),
         static_cast<int>(length));
    return -1;
  }
  return 0;
}

int send_cali_cmd(const char* caller, const char* fmt, int op, int sensor, int arg,
                  const char* log_fmt) {
  char cmd[32];
  // fmt decides how many of the three numbers are used; snprintf ignores surplus arguments.
  // Prepare for the gyroscope with "%d %d 1" gives "0 4 1" and leaves arg out, while "%d %d %d"
  // with 0, 8, 5 gives "0 8 5".
  std::snprintf(cmd, sizeof(cmd), fmt, op, sensor, arg);
  const int ret = SenCaliCmd(cmd);
  factory_log(log_fmt, caller, cmd, ret);
  return ret;
}

bool read_cali_data(const char* caller, int& value) {
  const std::string path = platform::handset_path(kCaliDataPath);
  // One byte more than is read, so the terminator written at data[got] still fits when all 128
  // bytes arrive.
  char data[kCaliDataMax + 1] = {};
  const ssize_t got = platform::read_node(path.c_str(), data, kCaliDataMax);
  if (got < 0 && is_open_error(errno)) {
    factory_log("%s: open sensor cali data: %s faild[%d][%s][%d]\n", caller, path.c_str(), errno,
                std::strerror(errno), __LINE__);
    return false;
  }
  // An empty file is a failure too. On both false returns value keeps what the caller put in it.
  if (got <= 0) {
    // The node helper holds the descriptor for the one read: none to show.
    factory_log("%s: mmitest [fp:%d] read calibrator_data length error[%d][%s][%d]\n", caller, -1,
                errno, std::strerror(errno), __LINE__);
    return false;
  }
  data[got] = '\0';
  // atoi stops at the first character that is not a digit, so "2\n" reads as 2.
  value = std::atoi(data);
  factory_log("%s: calibrator_data = %s; %d\n", caller, data, value);
  return true;
}

int wait_start_key() {
  int key;
  while ((key = ui_handle_button(nullptr, "开始", nullptr)) == RL_PASS) {
  }
  return key;
}

namespace {

// The live values a worker shows while the hub calibrates.
struct LiveValues {
  const char* worker = "";
  int type_num = -1;
  int first_row = 0;
  const char* const* labels = nullptr;  // nullptr: the proximity status instead of three values
  std::atomic<bool> running{false};
};

LiveValues live;
float proximity_distance = 1.0f;  // far; kept from run to run

constexpr const char* kAxisLabels[3] = {"X轴:", "Y轴:", "Z轴:"};
constexpr const char* kMagneticLabels[3] = {"Azimuth:", "Pitch:", "Roll:"};

void show_proximity() {
  ui_clear_rows(live.first_row, 1);
  ui_set_color(CL_GREEN);
  // Only a distance of exactly 0 is near; any other value is far.
  ui_show_text(live.first_row, 0,
               proximity_distance != 0 ? "Proximity Sensor Far" : "Proximity Sensor Near");
  gr_flip();
}

// With labels, every matching event is logged and drawn, followed by a 2 ms pause. Without them
// the row is redrawn only on a change: from a stored 1.0, the events 1.0, 0.0, 0.0 cause one
// redraw, to near.
void take_live_event(const sensors_event_t& event) {
  if (live.labels != nullptr) {
    log_values(live.worker, event);
    show_values(live.first_row, live.labels, event);
    platform::usleep(2 * 1000);
    return;
  }
  factory_log("%s: mmitest Proximity:%5.1f\n", live.worker, event.distance);
  if (event.distance == proximity_distance) return;
  proximity_distance = event.distance;
  show_proximity();
}

void live_values_worker() {
  const sensor_t* sensor = sensor_at(live.type_num);
  factory_log("%s: activate sensor: %s success!!! type_num = %d.\n", live.worker, sensor->name,
              live.type_num);
  // The status kept from the last run is drawn at once, because take_live_event draws nothing
  // until the distance differs from it.
  if (live.labels == nullptr) show_proximity();
  sensors_event_t events[kBatch];
  while (true) {
    const int n = sensor_poll(events, kBatch);
    // An interrupted poll is not an error: it ends the loop if running has been cleared, otherwise
    // the poll is repeated. Other negative results end the worker without the stopped line.
    if (n == -EINTR) {
      if (!live.running) break;
      continue;
    }
    if (n < 0) {
      factory_log("%s: mmitest poll() failed\n\n", live.worker);
      return;
    }
    for (int i = 0; i < n; ++i) {
      // The poll is not tied to one sensor, and the proximity case enables the light sensor as
      // well, so events of other types are dropped here.
      if (events[i].type == sensor->type) take_live_event(events[i]);
    }
    if (!live.running) break;
  }
  log_worker_stopped(live.worker);
}

// One hub calibration case.
struct HubCase {
  const char* name;  // the case's function, first in its log lines
  int item;
  const char* title;
  const char* device_line;
  const char* sensor;  // the listed sensor it calibrates
  // One of the kHub numbers. It goes into the commands and also selects the proximity and magnetic
  // special cases in hub_calibration.
  int hub_sensor;
  const char* instruction;
  const char* worker;
  const char* const* labels;
};

// The page start of a calibration: true with the row for the case's own lines in row, or false
// (shown) when the module or the sensor cannot be had, with the row for the result in row.
bool cali_page_start(const char* title, const char* device_line, const char* sensor, int& row) {
  row = sensor_page_start(title, device_line);
  // On either failure below the caller's result stays RL_NA, which show_cali_result words as not
  // complete rather than failed.
  if (sensor_loaded != 0) {
    show_open_failure(row);
    ++row;
    return false;
  }
  if (getSensorId(sensor) < 0) {
    ui_set_color(CL_RED);
    row = ui_show_text(row, 0, "打开传感器失败!!!");
    return false;
  }
  return true;
}

// The result line: success, failure or not complete; presented, then 1 s.
void show_cali_result(int row, int result) {
  if (result == RL_PASS) {
    ui_set_color(CL_GREEN);
    ui_show_text(row, 0, "校准成功!");
  } else if (result == RL_FAIL) {
    ui_set_color(CL_RED);
    ui_show_text(row, 0, "校准失败,请尝试重新校准!");
  } else {
    ui_set_color(CL_WHITE);
    ui_show_text(row, 0, "校准未完成!");
  }
  gr_flip();
  platform::sleep(1);
}

// Runs the hub's calibration and finish steps: 1 when it calibrated and finished, else 2.
// not_calibrated is set when the run step was read and answered other than 2.
int hub_run_and_finish(const HubCase& c, bool& not_calibrated) {
  const char* run_log = c.hub_sensor == kHubMagnetic
                            ? "%s: sensor cali cmd write:%s, ret = %d.......\n"
                            : "%s: sensor cali cmd write:%s, ret = %d\n";
  send_cali_cmd(c.name, "%d %d 1", kOpRun, c.hub_sensor, 0, run_log);
  int value = -1;
  if (!read_cali_data(c.name, value)) return RL_FAIL;
  if (value != 2) {
    not_calibrated = true;
    return RL_FAIL;
  }
  send_cali_cmd(c.name, "%d %d 1", kOpFinish, c.hub_sensor);
  if (!read_cali_data(c.name, value)) return RL_FAIL;
  return value == 0 ? RL_PASS : RL_FAIL;
}

int hub_calibration(const HubCase& c) {
  const time_t start = platform::time(nullptr);
  const bool proximity = c.hub_sensor == kHubProximity;
  int result = RL_NA;
  int row = 0;
  if (cali_page_start(c.title, c.device_line, c.sensor, row)) {
    ui_set_color(CL_GREEN);
    row = ui_show_text(row, 0, c.instruction);
    gr_flip();
    // The return value of the command is only logged; the verdict comes from the data file after
    // the run and finish steps.
    send_cali_cmd(c.name, "%d %d 1", kOpPrepare, c.hub_sensor);
    const int type_num = sensor_enable(c.sensor);
    if (proximity) sensor_enable("Light Sensor");
    factory_log("%s: test Asensor ID is %d~\n", c.name, type_num);
    // live must be complete before the worker starts, and running must already be true, or the
    // worker could leave after its first poll.
    live.worker = c.worker;
    live.type_num = type_num;
    live.first_row = row;
    live.labels = c.labels;
    live.running = true;
    SensorWorker worker;
    // The live values only show what the hub calibrates: without them (logged) it goes on.
    worker.start(live_values_worker, c.name, c.worker);
    platform::sleep(4);
    bool not_calibrated = false;
    result = hub_run_and_finish(c, not_calibrated);
    // Cleared before stop, because the worker's loop ends only once it finds running false or the
    // poll fails.
    live.running = false;
    worker.stop();
    // Steps past the live area, one status row or three value rows, so that the result does not
    // overwrite it: with first_row 5 the result goes to row 6 or row 8.
    row += proximity ? 1 : 3;
    if (not_calibrated && c.hub_sensor == kHubMagnetic) {
      ui_set_color(CL_RED);
      row = ui_show_text(row, 0, "请导入校准数据或尝试重新校准!");
    }
  }
  // From here on the code also runs after a failed page start, so RL_NA is shown and saved in that
  // case.
  show_cali_result(row, result);
  sensor_disable(c.sensor);
  if (proximity) sensor_disable("Light Sensor");
  gr_flip();
  save_result(c.item, result);
  if (!proximity) {
    factory_log("%s: mmitest casetime gsensor is %ld s\n", c.name,
                static_cast<long>(platform::time(nullptr) - start));
  }
  if (c.hub_sensor == kHubAcceleration) platform::usleep(500 * 1000);
  return result;
}

// The manual proximity calibration: the worker's result and the next free row.
int prosensor_result = RL_NA;
// Neither this nor prosensor_result needs a lock: the starter writes them before the thread begins
// and reads them only after join.
int prosensor_row = 0;

// One stage with the argument n (5: 3 cm, 6: 5 cm): 1 when the hub calibrated and finished.
int prosensor_cali(int n) {
  send_cali_cmd(__func__, "%d %d %d", kOpPrepare, kHubProximity, n);
  ui_set_color(CL_WHITE);
  prosensor_row = ui_show_text(prosensor_row, 0, "正在进行校准,请等待...");
  gr_flip();
  platform::sleep(4);
  send_cali_cmd(__func__, "%d %d", kOpRun, kHubProximity);
  int value = -1;
  if (!read_cali_data(__func__, value) || value != 2) return RL_FAIL;
  send_cali_cmd(__func__, "%d %d", kOpFinish, kHubProximity);
  if (!read_cali_data(__func__, value)) return RL_FAIL;
  return value == 0 ? RL_PASS : RL_FAIL;
}

void prosensorcali_thread() {
  ui_set_color(CL_GREEN);
  prosensor_row = ui_show_text(
      prosensor_row, 0, "将挡板放置距离传感器3cm,点击开始按键进行校准");
  gr_flip();
  int key = wait_start_key();
  // A key other than start ends the calibration, and its code becomes the result as it is.
  if (key != RL_NEXT_PAGE) {
    prosensor_result = key;
    return;
  }
  FLOG("%s: mmitest prosensor cali 1 of 2 start !\n");
  prosensor_result = prosensor_cali(5);
  // The second stage needs a passed first one. Its own outcome, or the key that ended the second
  // wait, then replaces the first pass, so a final pass from the hub means both stages succeeded.
  if (prosensor_result == RL_FAIL) return;
  FLOG("%s: mmitest prosensor cali 2 or 2 ready to start !\n");
  ui_clear_rows(prosensor_row, 1);
  ui_set_color(CL_GREEN);
  prosensor_row = ui_show_text(
      prosensor_row, 0, "将挡板放置距离传感器5cm,点击开始按键再次进行校准");
  gr_flip();
  key = wait_start_key();
  if (key != RL_NEXT_PAGE) {
    prosensor_result = key;
    return;
  }
  FLOG("%s: mmitest prosensor cali 2 of 2 start !\n");
  prosensor_result = prosensor_cali(6);
}

}  // namespace

void calibration_reset_for_tests() { proximity_distance = 1.0f; }

int cali_asensor_start() {
  return hub_calibration({__func__, ITEM_CALI_ASENSOR, "- 加速度传感器校准",
                          sensor_names[SENSOR_ACC], "Accelerometer Sensor", kHubAcceleration,
                          "请将手机水平放置,开始加速度校准...",
                          "asensor_cali_thread", kAxisLabels});
}

int cali_gsensor_start() {
  return hub_calibration({__func__, ITEM_CALI_GSENSOR, "- 陀螺仪校准", "Gyroscope Sensor",
                          "Gyroscope Sensor", kHubGyroscope,
                          "请将手机水平放置,开始陀螺仪校准...",
                          "gsensor_cali_thread", kAxisLabels});
}

int cali_msensor_start() {
  return hub_calibration({__func__, ITEM_CALI_MSENSOR, "- 磁传感器校准",
                          "Magnetic field Sensor", "Magnetic field Sensor", kHubMagnetic,
                          "正在读取磁传感器校准数据", "msensor_cali_thread",
                          kMagneticLabels});
}

// Null labels switch the worker to the near/far status. The result is saved under the same item as
// the manual calibration's.
int cali_auto_prosensor_start() {
  return hub_calibration({__func__, ITEM_CALI_PROSENSOR, "- 距离传感器自动校准",
                          "Proximity Sensor", "Proximity Sensor", kHubProximity,
                          "平放手机,上方不要有遮挡", "prosensor_cali_thread", nullptr});
}

int cali_prosensor_start() {
  // The global still holds the previous run's result, and a failed page start would otherwise
  // report it again.
  prosensor_result = RL_NA;
  int row = 0;
  if (cali_page_start("- 距离传感器手动校准", "Proximity Sensor", "Proximity Sensor",
                      row)) {
    prosensor_row = row;
    std::thread worker;
    if (start_thread(worker, prosensorcali_thread, __func__, "prosensorcali_thread")) {
      // Joined at once, so the page waits for the whole dialogue. Unlike the live values worker,
      // this thread does the calibration itself, so failing to start it is a failed result.
      worker.join();
    } else {
      prosensor_result = RL_FAIL;
    }
    row = prosensor_row;
    ui_clear_rows(row, 2);
  }
  show_cali_result(row, prosensor_result);
  gr_flip();
  save_result(ITEM_CALI_PROSENSOR, prosensor_result);
  return prosensor_result;
}

}  // namespace linecheck
