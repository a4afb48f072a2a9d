// Inside the fake camera library: the preview state shared by its entry points.
#pragma once

#include <mutex>
#include <string>

#include "platform/hw/camera_test.h"
#include "wire.h"

namespace fakes {

struct CameraPreview {
  std::mutex call_mutex;   // one call on the wire at a time
  std::mutex frame_mutex;  // held while a frame callback runs
  camera_frame_callback on_frame = nullptr;  // set while a preview runs
  int pixel_bytes = 4;
  unsigned frames = 0;  // frames delivered in this preview
  Wire wire{"camera"};
};

CameraPreview& camera_preview();

// Sends text and returns the peer's int reply (-19 with nobody listening, -5 on hang-up). The
// caller holds call_mutex.
int camera_call(const std::string& text);

}  // namespace fakes
