/*
 * Opens the platform's sensors module once and keeps its device and sensor list in state shared by
 * all callers, who address a sensor by its index in the list. A name lookup gives the index, and
 * switching turns it into the module's handle. Before a successful load the list is empty and the
 * device null, so lookups give -1 and switching does nothing. The mutex covers only load and
 * reset; the other functions read the state without it, so loading has to be finished first.
 */
#include "sensors/sensor_hal.h"

#include <cstring>
#include <mutex>

#include "core/log.h"

namespace linecheck {

int sensor_loaded = -1;

namespace {

std::mutex load_mutex;
sensors_module_t* sensor_module = nullptr;
sensors_poll_device_t* poll_device = nullptr;
const sensor_t* sensor_list = nullptr;
int sensor_count = 0;

}  // namespace

int sensor_load() {
  std::lock_guard lock(load_mutex);
  // The device pointer marks a finished load. It is stored only after the list has been read, so a
  // failed attempt leaves it null and the next call tries again.
  if (poll_device != nullptr) return 0;
  const hw_module_t* module = nullptr;
  int err = hw_get_module(SENSORS_HARDWARE_MODULE_ID, &module);
  if (err != 0) {
    FLOG("%s: mmitest hw_get_module() failed (%s)\n", strerror(-err));
    return -1;
  }
  sensors_poll_device_t* device = nullptr;
  err = sensors_open(module, &device);
  if (err != 0) {
    FLOG("%s: mmitest sensors_open() failed (%s)\n", strerror(-err));
    return -1;
  }
  FLOG("%s: sensor open success\n");
  sensor_module = reinterpret_cast<sensors_module_t*>(const_cast<hw_module_t*>(module));
  const int count = sensor_module->get_sensors_list(sensor_module, &sensor_list);
  // A negative count is taken as an empty list, and the load still succeeds.
  sensor_count = count > 0 ? count : 0;
  poll_device = device;
  FLOG("%s: sensor list get success!!count = %d!\n", sensor_count);
  return 0;
}

void sensor_hal_reset_for_tests() {
  std::lock_guard lock(load_mutex);
  if (poll_device != nullptr) sensors_close(poll_device);
  poll_device = nullptr;
  sensor_module = nullptr;
  sensor_list = nullptr;
  sensor_count = 0;
  sensor_loaded = -1;
}

const sensor_t* sensor_at(int index) {
  if (index < 0 || index >= sensor_count) return nullptr;
  return &sensor_list[index];
}

int getSensorId(const char* name) {
  for (int i = 0; i < sensor_count; ++i) {
    FLOG("%s: get sensorname = %s, ID = %d, sensor name = %s!!\n", name, i, sensor_list[i].name);
    // A case-sensitive substring match, so a vendor prefix before the name does no harm; with
    // several matches the lowest index wins.
    if (std::strstr(sensor_list[i].name, name) != nullptr) {
      FLOG("%s: get sensor success! ID = %d, sensor name = %s, type = %d!!\n", i,
           sensor_list[i].name, sensor_list[i].type);
      return i;
    }
  }
  FLOG("%s: failed to get the sensor ID!!\n");
  return -1;
}

void sensor_activate(int index, int period_ms, int on) {
  const sensor_t* sensor = sensor_at(index);
  if (sensor == nullptr || poll_device == nullptr) return;
  poll_device->activate(poll_device, sensor->handle, 0);
  if (on == 0) return;
  poll_device->activate(poll_device, sensor->handle, 1);
  // The period is passed in nanoseconds: 50 ms becomes 50,000,000. The 64-bit cast comes first
  // because an int product would overflow from 2,148 ms on.
  poll_device->setDelay(poll_device, sensor->handle, static_cast<int64_t>(period_ms) * 1000000);
}

int sensor_enable(const char* name) {
  const int index = getSensorId(name);
  if (index < 0) return -1;
  FLOG("%s: activate_sensors(ON) for '%s'\n", sensor_list[index].name);
  sensor_activate(index, 50, 1);
  return index;
}

int sensor_disable(const char* name) {
  const int index = getSensorId(name);
  if (index < 0) return -1;
  sensor_activate(index, 0, 0);
  return index;
}

void enable_sensor() {
  for (int i = 0; i < sensor_count; ++i) {
    FLOG("%s: activate_sensors(ON) for '%s'\n", sensor_list[i].name);
    sensor_activate(i, 1, 1);
  }
}

void sensor_stop() {
  for (int i = 0; i < sensor_count; ++i) sensor_activate(i, 0, 0);
}

int sensor_poll(sensors_event_t* events, int count) {
  if (poll_device == nullptr) return -1;
  return poll_device->poll(poll_device, events, count);
}

}  // namespace linecheck
