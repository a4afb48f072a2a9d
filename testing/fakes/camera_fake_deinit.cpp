// The preview stop of the fake camera library; the "nodeinit" variant is built without it.
#include "camera_fake.h"

extern "C" int eng_tst_camera_deinit() {
  fakes::CameraPreview& preview = fakes::camera_preview();
  std::lock_guard lock(preview.call_mutex);
  {
    // Waits for a frame callback that is running; none starts after this.
    std::lock_guard frame_lock(preview.frame_mutex);
    preview.on_frame = nullptr;
  }
  return fakes::camera_call("deinit");
}
