// The GPS module ("gps"), its device ("gps") and the GPS interface the device hands out. The
// program passes a table of callbacks to the interface's init; satellite reports and wake-lock
// requests arrive through it on threads the module starts with the table's create-thread entry.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "platform/hardware.h"

extern "C" {

#define GPS_HARDWARE_MODULE_ID "gps"
#define GPS_HARDWARE_DEVICE "gps"

// A report holds at most this many satellites.
#define GPS_MAX_SATELLITES 32

struct GpsSatellite {
  int prn;
  float snr;
  float elevation;
  float azimuth;
};

struct GpsSatelliteStatus {
  int count;  // satellites in view, as the receiver reports it
  GpsSatellite satellites[GPS_MAX_SATELLITES];  // the first min(count, 32) filled
};

using gps_location_callback = void (*)(const void* location);
using gps_status_callback = void (*)(const void* status);
using gps_sv_status_callback = void (*)(const GpsSatelliteStatus* status);
using gps_nmea_callback = void (*)(int64_t timestamp, const char* nmea, int length);
using gps_set_capabilities_callback = void (*)(uint32_t capabilities);
using gps_wakelock_callback = void (*)();
using gps_request_utc_time_callback = void (*)();
// Starts start(arg) on a new thread named name; returns the thread.
using gps_create_thread_callback = pthread_t (*)(const char* name, void (*start)(void*),
                                                  void* arg);

struct GpsCallbacks {
  // The table's size on the handset: ten entries of four bytes, 40.
  size_t size;
  gps_location_callback location_cb;
  gps_status_callback status_cb;
  gps_sv_status_callback sv_status_cb;
  gps_nmea_callback nmea_cb;
  gps_set_capabilities_callback set_capabilities_cb;
  gps_wakelock_callback acquire_wakelock_cb;
  gps_wakelock_callback release_wakelock_cb;
  gps_create_thread_callback create_thread_cb;
  gps_request_utc_time_callback request_utc_time_cb;
};

struct GpsInterface {
  size_t size;
  // 0, or non-zero when the receiver cannot be brought up.
  int (*init)(GpsCallbacks* callbacks);
  int (*start)();
  int (*stop)();
  void (*cleanup)();
};

struct gps_device_t {
  hw_device_t common;
  // The interface, or null.
  const GpsInterface* (*get_gps_interface)(gps_device_t* device);
};

}  // extern "C"
