// The library's C interface: a handle is a CameraDriver carrying one strong reference for the
// caller.
#include "noravex.h"

#include "CameraDriver.h"
#include "log.h"

using noravex::CameraDriver;
using noravex::kTag;

namespace {

CameraDriver* driver_of(void* handle) { return static_cast<CameraDriver*>(handle); }

// The first camera id, in id order, facing that way; -1 when none.
int camera_facing(int facing) {
  const int count = android::Camera::getNumberOfCameras();
  for (int id = 0; id < count; ++id) {
    android::CameraInfo info;
    // An id whose info cannot be read is passed over and the search goes on.
    if (android::Camera::getCameraInfo(id, &info) == android::NO_ERROR && info.facing == facing) {
      return id;
    }
  }
  return -1;
}

}  // namespace

extern "C" {

void* noravex_open(int cameraId, const char* clientName, int* width, int* height, int* fps) {
  android::sp<CameraDriver> driver(new CameraDriver());
  if (!driver->connectCamera(cameraId, clientName) || !driver->configure(width, height, fps)) {
    // The local reference goes at this return, and the destructor then disconnects a camera that
    // is still connected, as after a size out of range.
    return nullptr;
  }
  CameraDriver* handle = driver.get();
  handle->incStrong(handle);  // the caller's reference, dropped by noravex_close
  return handle;
}

int noravex_start(void* handle, FrameCallback callback, void* user) {
  CameraDriver* driver = driver_of(handle);
  if (driver == nullptr) return -1;
  if (!driver->hasCamera()) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "startCapture failed: camera == NULL, %d", 329);
    __android_log_print(ANDROID_LOG_INFO, kTag, "noravex_start failed");
    return -1;
  }
  // Set before the preview starts, so the first frame finds a receiver. A failed start clears it
  // again, and user is not kept after -1.
  driver->setCallback(callback, user);
  if (!driver->startCameraCapture()) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s, startCameraCapture failed", "startCapture");
    driver->clearCallback();
    __android_log_print(ANDROID_LOG_INFO, kTag, "noravex_start failed");
    return -1;
  }
  return 0;
}

void noravex_stop(void* handle) {
  CameraDriver* driver = driver_of(handle);
  if (driver == nullptr) return;
  // Stopping first leaves clearCallback only the frames already under way. The callback is cleared
  // even when there is no camera left to stop.
  driver->stopCameraCapture();
  driver->clearCallback();
}

void noravex_close(void* handle) {
  CameraDriver* driver = driver_of(handle);
  if (driver == nullptr) return;
  // Other holders of a reference may keep the driver alive, so the camera is released here and not
  // left to the destructor. decStrong comes last because it may delete the driver.
  driver->release();
  driver->decStrong(driver);
}

void noravex_resize(void* handle, int* width, int* height, int* fps) {
  CameraDriver* driver = driver_of(handle);
  if (driver == nullptr) return;
  __android_log_print(ANDROID_LOG_INFO, kTag, "%s", "noravex_resize");
  if (!driver->stopCameraCapture()) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s, stopCameraCapture failed", "resizeCapture");
  }
  // Frames of the old size finish before the new one is set; the callback is kept for the restart.
  driver->waitForDeliveries();
  // After a size out of range the preview starts again with the earlier settings. If configure
  // dropped the camera, the start below fails too and is logged.
  if (!driver->configure(width, height, fps)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s, config failed", "resizeCapture");
  }
  if (!driver->startCameraCapture()) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s, startCameraCapture failed", "resizeCapture");
  }
}

int noravex_front_camera_idx(void) { return camera_facing(android::CAMERA_FACING_FRONT); }

int noravex_back_camera_idx(void) { return camera_facing(android::CAMERA_FACING_BACK); }

}  // extern "C"
