// The fake camera service: one connection to one described camera. After startPreview a pump
// thread draws frames into the preview target's buffers and posts them to the listener.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/Camera.h"
#include "camera/CameraParameters2.h"
#include "camera_conf.h"

namespace android {

class CameraService : public virtual RefBase {
 public:
  CameraService(int id, camera_host::CameraDescription description);

  int id() const { return id_; }
  status_t status() const { return description_.status; }
  void disconnect();
  std::string parameters() const;
  status_t setParameters(const std::string& params);
  status_t setPreviewTarget(const sp<IGraphicBufferProducer>& target);
  void setCallbackFlags(int flags);
  void setListener(const sp<CameraListener>& listener);
  // Starts the pump; while a preview runs it returns at once and the running pump goes on.
  status_t startPreview();
  // Returns at once; a frame already on its way may still be delivered.
  void stopPreview();
  bool previewEnabled() const;

 private:
  ~CameraService() override;

  struct FrameSetup {
    sp<IGraphicBufferProducer> target;
    sp<CameraListener> listener;
    int flags = 0;
    int width = 0, height = 0;
    bool rgb565 = false;
    int buffer_format = 0;
  };

  FrameSetup setup() const;  // under the lock
  void pump(uint64_t generation);
  // The frames of one pump, until the preview stops or another pump takes its place.
  void run_frames(uint64_t generation);
  void frame(uint64_t number, const FrameSetup& s);
  std::vector<uint8_t> frame_bytes(uint64_t number, size_t size) const;
  void run_probe(const sp<IGraphicBufferProducer>& target);
  // Joins a pump thread taken out of pump_, or lets it go when it is the calling thread (a
  // frame's callback asked); whoever takes it out of pump_ is the one who joins it.
  static void reap(std::thread pump);

  const int id_;
  const camera_host::CameraDescription description_;
  std::vector<uint8_t> frames_;  // the frame file, when one is described

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  CameraParameters2 params_;
  sp<IGraphicBufferProducer> target_;
  sp<CameraListener> listener_;
  int flags_ = 0;
  bool running_ = false;
  bool connected_ = true;
  uint64_t generation_ = 0;
  std::thread pump_;     // the pump started last, until someone takes it out to join it
  int pumps_alive_ = 0;  // pump threads that have not left their loop yet
  // The buffers the pump has requested of the current target, by slot.
  std::array<sp<GraphicBuffer>, 64> buffers_;
};

}  // namespace android
