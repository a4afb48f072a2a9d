// What the sensor tests and the calibrations share: the page start with the module load, the
// open-failure line, the event log lines and the live values.
#pragma once

#include "platform/hw/sensors.h"

namespace linecheck {

// Clears the screen and shows the title, "传感器设备信息:" on row 2 and device_line (when
// given) below it; the first time, loads the module with "请等待传感器打开..." shown.
// Returns the row for the case's own lines.
int sensor_page_start(const char* title, const char* device_line = nullptr);
// "打开传感器失败!!!" in red on row, presented, then 1 s.
void show_open_failure(int row);

// A reading an int can hold: finite and within the int range. No other value (NaN, ±inf,
// 1e30) is ever a passing reading.
bool reading_in_int_range(float value);

// For tests: the sensors module closed (sensor_hal_reset_for_tests) and the readings the tests
// keep from run to run forgotten (the pressure test's last reading), as a new process finds
// them.
void sensors_reset_for_tests();

// The version line every polled event gets.
void log_event(const char* worker, const sensors_event_t& event);
// "mmitest value=<x,y,z>".
void log_values(const char* worker, const sensors_event_t& event);
// Clears three rows at row and draws "<label> <value>" for the event's three values in green.
void show_values(int row, const char* const labels[3], const sensors_event_t& event);

}  // namespace linecheck
