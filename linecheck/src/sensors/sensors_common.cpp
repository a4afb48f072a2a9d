/*
 * Holds the screen and log steps that sensor cases share. sensor_page_start comes first: it loads
 * the module while sensor_loaded is non-zero and returns the row where the case goes on. The
 * caller then tests sensor_loaded itself and shows the open failure on that row if it is still
 * non-zero.
 */
#include "sensors/sensors_common.h"

#include <cmath>
#include <cstdio>

#include "core/graphics.h"
#include "core/log.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "sensors/sensor_hal.h"

namespace linecheck {

int sensor_page_start(const char* title, const char* device_line) {
  ui_clear_screen();
  ui_show_title(title);
  ui_set_color(CL_WHITE);
  int row = ui_show_text(2, 0, "传感器设备信息:");
  if (device_line != nullptr) row = ui_show_text(row, 0, device_line);
  if (sensor_loaded != 0) {
    ui_show_text(row, 0, "请等待传感器打开...");
    gr_flip();
    // Zero means loaded, so after a failed load the next page start tries again.
    sensor_loaded = sensor_load();
    ui_clear_rows(row, 1);
    ui_set_color(CL_WHITE);
  }
  return row + 1;
}

void show_open_failure(int row) {
  ui_set_color(CL_RED);
  ui_show_text(row, 0, "打开传感器失败!!!");
  gr_flip();
  platform::sleep(1);
}

// The upper bound is exclusive because 2147483647 has no float of its own; the largest accepted
// value is 2147483520.
bool reading_in_int_range(float value) {
  // -2^31 and 2^31 are exact as floats.
  return std::isfinite(value) && value >= -2147483648.0f && value < 2147483648.0f;
}

void log_event(const char* worker, const sensors_event_t& event) {
  factory_log("%s: mmitestsensor incorrect event version (version=%d, expected=%d)!!\n", worker,
              event.version, static_cast<int>(sizeof(sensors_event_t)));
}

void log_values(const char* worker, const sensors_event_t& event) {
  factory_log("%s: mmitest value=<%5.1f,%5.1f,%5.1f>\n\n", worker, event.data[0], event.data[1],
              event.data[2]);
}

void show_values(int row, const char* const labels[3], const sensors_event_t& event) {
  ui_clear_rows(row, 3);
  ui_set_color(CL_GREEN);
  for (int axis = 0; axis < 3; ++axis) {
    char line[64];
    std::snprintf(line, sizeof(line), "%s %5.1f", labels[axis], event.data[axis]);
    ui_show_text(row + axis, 0, line);
  }
  gr_flip();
}

}  // namespace linecheck
