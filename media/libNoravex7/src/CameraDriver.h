// The camera driver: connects a camera, configures its preview, and is both the preview's
// buffer producer (a small pool of slots the camera service draws into) and the listener that
// hands each frame to the client's callback.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "camera/Camera.h"
#include "gui/IGraphicBufferProducer.h"
#include "noravex.h"

namespace noravex {

struct BufferSlot {
  BufferSlot* next = nullptr;
  int32_t index = 0;
  bool dequeued = false;
  android::sp<android::GraphicBuffer> buffer;
  android::sp<android::Fence> fence;
};

class CameraDriver : public android::BnGraphicBufferProducer, public android::CameraListener {
 public:
  static constexpr int kMaxSlots = 32;

  CameraDriver();

  // Producer operations, called by the camera service on its threads.
  android::status_t requestBuffer(int slot, android::sp<android::GraphicBuffer>* buf) override;
  android::status_t setBufferCount(int bufferCount) override;
  android::status_t dequeueBuffer(int* slot, android::sp<android::Fence>* fence, bool async,
                                  uint32_t width, uint32_t height, uint32_t format,
                                  uint32_t usage) override;
  android::status_t queueBuffer(int slot, const QueueBufferInput& input,
                                QueueBufferOutput* output) override;
  void cancelBuffer(int slot, const android::sp<android::Fence>& fence) override;
  int query(int what, int* value) override;
  android::status_t connect(const android::sp<android::IBinder>& token, int api,
                            bool producerControlledByApp, QueueBufferOutput* output) override;
  android::status_t disconnect(int api) override;

  // Listener operations, called by the camera service on its threads.
  void notify(int32_t msgType, int32_t ext1, int32_t ext2) override;
  void postData(int32_t msgType, const android::sp<android::IMemory>& dataPtr,
                android::camera_frame_metadata_t* metadata) override;
  void postDataTimestamp(int64_t timestamp, int32_t msgType,
                         const android::sp<android::IMemory>& dataPtr) override;

  // Connects camera cameraId and checks its status; false (logged) when it cannot be used.
  bool connectCamera(int cameraId, const char* clientName);
  bool hasCamera() const { return currentCamera() != nullptr; }
  // Chooses the preview size and frame rate, sets the format and this object as the preview
  // target; writes what was chosen back.
  bool configure(int* width, int* height, int* fps);
  bool startCameraCapture();
  bool stopCameraCapture();
  void release();

  void setCallback(FrameCallback callback, void* user);
  // Clears callback and user, then waits until no frame is being delivered (a call from inside
  // the callback does not wait for its own delivery).
  void clearCallback();
  // Waits until no frame is being delivered, as clearCallback does, keeping the callback.
  void waitForDeliveries();

 private:
  ~CameraDriver() override;
  void waitIdle(std::unique_lock<std::mutex>& lock);
  android::sp<android::Camera> currentCamera() const;
  void dropCamera();

  // The slots and the preview values.
  mutable std::mutex mutex_;
  int slot_count_ = 0;
  std::array<BufferSlot, kMaxSlots> slots_;
  BufferSlot* free_head_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t format_ = 0;

  // The client's callback and the deliveries in flight.
  std::mutex callback_mutex_;
  std::condition_variable idle_;
  FrameCallback callback_ = nullptr;
  void* user_ = nullptr;
  int in_flight_ = 0;

  // The camera, which the client's calls may use from several threads at once: each call
  // works on its own reference, taken under the lock.
  mutable std::mutex camera_mutex_;
  android::sp<android::Camera> camera_;
  int32_t camera_id_ = -1;
};

}  // namespace noravex
