// The cameras of the simulated handset, from "<root>/.platform/camera.conf": one key=value a
// line; a line starting with "#", and anything after whitespace and "#", is a comment.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace android::camera_host {

struct CameraDescription {
  int facing = 0;
  std::string sizes;                      // "preview-size-values"; empty: none listed
  std::string format = "yuv420sp";        // "preview-format"
  std::optional<std::string> fps_ranges;  // "preview-fps-range-values"; absent: no such key
  int buffer_format = -1;                 // -1: from the format (rgb565 4, else 17)
  std::string frames;                     // device path of raw frames; empty: a pattern
  int status = 0;
  bool connect = true;
  int target_error = 0;
  int start_error = 0;
  std::string probe;  // producer calls made at setPreviewTarget
  int rate = 0;       // frames per second; 0: from the parameters
};

struct CameraConf {
  std::vector<CameraDescription> cameras;
};

// Read afresh at each call; no file gives no cameras.
CameraConf read_camera_conf();

// Appends one line to the camera journal "<root>/.platform/camera".
void journal(const std::string& line);

}  // namespace android::camera_host
