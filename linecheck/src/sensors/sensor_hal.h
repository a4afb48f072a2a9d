// The wrapper over the sensors module: opened once per process, its sensor list, sensors found
// by name and switched on and off. The sensor tests and the calibrations share it.
#pragma once

#include "platform/hw/sensors.h"

namespace linecheck {

// -1 until the first load attempt, then the result of sensor_load (0 loaded, -1 failed). A
// test that finds it other than 0 calls sensor_load and stores the result here.
extern int sensor_loaded;

// Gets the module "sensors", opens its device "poll" and reads the sensor list: 0, or -1 when
// the module or the device cannot be had. After a success later calls return 0 at once.
int sensor_load();
// The index of the first listed sensor whose name contains name, or -1.
int getSensorId(const char* name);
// Switches the sensor at index off, and when on, on again with a period of period_ms.
void sensor_activate(int index, int period_ms, int on);
// Finds the sensor and switches it on with a 50 ms period: its index, or -1.
int sensor_enable(const char* name);
// Finds the sensor and switches it off: its index, or -1.
int sensor_disable(const char* name);
// Every listed sensor on with a 1 ms period; every listed sensor off.
void enable_sensor();
void sensor_stop();

// For tests: closes the device and forgets the module and its list (sensor_loaded back to -1),
// as a new process finds them; the program itself keeps the module for the process.
void sensor_hal_reset_for_tests();

// The listed sensor at index (nullptr when there is none).
const sensor_t* sensor_at(int index);
// Polls up to count events from the device: their number, or a negated errno (-1 when the
// module is not loaded).
int sensor_poll(sensors_event_t* events, int count);

}  // namespace linecheck
