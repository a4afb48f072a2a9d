// The sensors module ("sensors") and its poll device ("poll").
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hardware.h"

extern "C" {

#define SENSORS_HARDWARE_MODULE_ID "sensors"
#define SENSORS_HARDWARE_POLL "poll"

// Sensor types.
#define SENSOR_TYPE_META_DATA 0  // a flush-complete event
#define SENSOR_TYPE_ACCELEROMETER 1
#define SENSOR_TYPE_MAGNETIC_FIELD 2
#define SENSOR_TYPE_ORIENTATION 3
#define SENSOR_TYPE_GYROSCOPE 4
#define SENSOR_TYPE_LIGHT 5
#define SENSOR_TYPE_PRESSURE 6
#define SENSOR_TYPE_PROXIMITY 8

// One sensor event: 104 bytes, little-endian. The data starts at byte 24: X, Y, Z (or the
// pressure, the distance, the light) as the first floats.
struct sensors_event_t {
  int32_t version;  // sizeof(sensors_event_t)
  int32_t sensor;   // the sensor's handle
  int32_t type;
  int32_t reserved0;
  int64_t timestamp;
  union {
    float data[16];
    float pressure;
    float distance;
    float light;
  };
  uint32_t flags;
  uint32_t reserved1[3];
};
static_assert(sizeof(sensors_event_t) == 104);
static_assert(offsetof(sensors_event_t, data) == 24);

struct sensor_t {
  const char* name;
  const char* vendor;
  int version;
  int handle;
  int type;
  float maxRange;
  float resolution;
  float power;
  int32_t minDelay;
  uint32_t fifoReservedEventCount;
  uint32_t fifoMaxEventCount;
  void* reserved[6];
};

struct sensors_module_t {
  hw_module_t common;
  // The sensors the module has; returns their count.
  int (*get_sensors_list)(sensors_module_t* module, const sensor_t** list);
};

struct sensors_poll_device_t {
  hw_device_t common;
  int (*activate)(sensors_poll_device_t* device, int handle, int enabled);
  int (*setDelay)(sensors_poll_device_t* device, int handle, int64_t period_ns);
  // Waits for at least one event and returns up to count of them, or a negated errno
  // (-EINTR when a signal arrived).
  int (*poll)(sensors_poll_device_t* device, sensors_event_t* data, int count);
};

inline int sensors_open(const hw_module_t* module, sensors_poll_device_t** device) {
  return module->methods->open(module, SENSORS_HARDWARE_POLL,
                               reinterpret_cast<hw_device_t**>(device));
}

inline int sensors_close(sensors_poll_device_t* device) {
  return device->common.close(&device->common);
}

}  // extern "C"
