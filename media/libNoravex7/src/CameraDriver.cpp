/*
 * Lends the camera service buffers to draw into and passes preview frames to a client callback. A
 * camera is connected, configured and started in that order; the service then cycles slots through
 * dequeue, request and queue, while the pictures arrive separately through postData, which alone
 * calls the callback. The size and format of the latest dequeue decide how those pictures are
 * checked and labelled. The slots, the callback with its delivery count, and the camera each have
 * their own mutex; no method holds two of them at once, and the callback runs with none held.
 */
#include "CameraDriver.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "camera/CameraParameters2.h"
#include "log.h"

namespace noravex {

using android::CameraParameters2;
using android::sp;
using android::status_t;

namespace {

// The driver whose frame callback this thread is running, if any.
thread_local const CameraDriver* t_delivering = nullptr;

constexpr int kMaxSide = 65535;
constexpr uint32_t kBufferUsage = 255;
constexpr status_t kQueueFailed = static_cast<status_t>(0x80000000u);

const char* text_or_null(const char* s) { return s != nullptr ? s : "(null)"; }

// A size smaller than asked for costs twice as much as a larger one.
int64_t size_cost(int64_t x) { return x >= 0 ? x : -2 * x; }

}  // namespace

CameraDriver::CameraDriver() { setBufferCount(2); }

// Covers a driver dropped halfway through noravex_open. After noravex_close the camera is already
// gone, and release returns at once.
CameraDriver::~CameraDriver() { release(); }

status_t CameraDriver::setBufferCount(int bufferCount) {
  // A count of 0 gives one slot and 40 gives 32, both with NO_ERROR.
  const int n = std::clamp(bufferCount, 1, kMaxSlots);
  std::lock_guard lock(mutex_);
  // The list is rebuilt from empty, so no slot is listed twice; slot n - 1 ends on top.
  free_head_ = nullptr;
  for (int i = 0; i < n; ++i) {
    BufferSlot& slot = slots_[i];
    slot.buffer.clear();
    slot.index = i;
    // A slot still lent out counts as returned from here on: queueing or cancelling it is refused
    // until it is dequeued again.
    slot.dequeued = false;
    slot.fence = new android::Fence();
    slot.next = free_head_;
    free_head_ = &slot;
  }
  slot_count_ = n;
  return android::NO_ERROR;
}

// Lends out the top of the free list. queueBuffer pushes onto the same end, so the slot returned
// last comes out first, and its buffer is kept if size and format still match.
status_t CameraDriver::dequeueBuffer(int* slot, sp<android::Fence>* fence, bool /*async*/,
                                     uint32_t width, uint32_t height, uint32_t format,
                                     uint32_t /*usage*/) {
  std::lock_guard lock(mutex_);
  if (free_head_ == nullptr) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "dequeueBuffer failed: %d, %d", slot_count_, 180);
    return -61;
  }
  BufferSlot& s = *free_head_;
  free_head_ = s.next;
  s.next = nullptr;
  s.dequeued = true;
  *slot = s.index;
  *fence = s.fence;
  // Stored before the service requests the buffer: requestBuffer creates it from these values, and
  // postData measures frames against them.
  width_ = static_cast<int32_t>(width);
  height_ = static_cast<int32_t>(height);
  format_ = static_cast<int32_t>(format);
  // A buffer of another size or format is dropped: the service must request it again.
  if (s.buffer && (s.buffer->getWidth() != width || s.buffer->getHeight() != height ||
                   s.buffer->getPixelFormat() != static_cast<android::PixelFormat>(format))) {
    s.buffer.clear();
    return BUFFER_NEEDS_REALLOCATION;
  }
  return android::NO_ERROR;
}

// Creates the buffer at the first request for a slot and returns the same one until dequeueBuffer
// or setBufferCount drops it.
status_t CameraDriver::requestBuffer(int slot, sp<android::GraphicBuffer>* buf) {
  std::lock_guard lock(mutex_);
  if (slot < 0 || slot >= slot_count_) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "requestBuffer failed: %d, %d", slot, 143);
    return -75;
  }
  BufferSlot& s = slots_[slot];
  if (!s.buffer) {
    s.buffer = new android::GraphicBuffer(static_cast<uint32_t>(width_),
                                          static_cast<uint32_t>(height_), format_, kBufferUsage);
  }
  *buf = s.buffer;
  return android::NO_ERROR;
}

status_t CameraDriver::queueBuffer(int slot, const QueueBufferInput& /*input*/,
                                   QueueBufferOutput* output) {
  std::lock_guard lock(mutex_);
  // The dequeued flag keeps a slot from being pushed twice. A second push of the top slot would
  // link it to itself, so it would be lent out twice and the slots below it lost.
  if (slot < 0 || slot >= slot_count_ || !slots_[slot].dequeued) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "queueBuffer failed: %d, %d", slot, 198);
    return kQueueFailed;
  }
  BufferSlot& s = slots_[slot];
  // The picture in the buffer is not read here, since the client gets its frames through postData;
  // the slot can be lent again at once.
  s.dequeued = false;
  s.next = free_head_;
  free_head_ = &s;
  if (output != nullptr) {
    *output = {static_cast<uint32_t>(width_), static_cast<uint32_t>(height_), 0, 0};
  }
  return android::NO_ERROR;
}

void CameraDriver::cancelBuffer(int slot, const sp<android::Fence>& /*fence*/) {
  std::lock_guard lock(mutex_);
  if (slot < 0 || slot >= slot_count_ || !slots_[slot].dequeued) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "cancelBuffer failed: %d, %d", slot, 250);
    return;
  }
  BufferSlot& s = slots_[slot];
  s.dequeued = false;
  s.next = free_head_;
  free_head_ = &s;
}

int CameraDriver::query(int what, int* value) {
  std::lock_guard lock(mutex_);
  switch (what) {
    case NATIVE_WINDOW_WIDTH:
      *value = width_;
      return android::NO_ERROR;
    case NATIVE_WINDOW_HEIGHT:
      *value = height_;
      return android::NO_ERROR;
    case NATIVE_WINDOW_FORMAT:
      *value = format_;
      return android::NO_ERROR;
    case 3:  // buffers the consumer keeps
      *value = 1;
      return android::NO_ERROR;
    case 10:  // the consumer's usage bits
      *value = 256;
      return android::NO_ERROR;
    default:
      __android_log_print(ANDROID_LOG_INFO, kTag, "query: %d, %d", what, 279);
      return android::BAD_VALUE;
  }
}

status_t CameraDriver::connect(const sp<android::IBinder>& /*token*/, int /*api*/,
                               bool /*producerControlledByApp*/, QueueBufferOutput* output) {
  std::lock_guard lock(mutex_);
  if (output != nullptr) {
    *output = {static_cast<uint32_t>(width_), static_cast<uint32_t>(height_), 0, 0};
  }
  return android::NO_ERROR;
}

status_t CameraDriver::disconnect(int /*api*/) { return android::NO_ERROR; }

void CameraDriver::notify(int32_t msgType, int32_t /*ext1*/, int32_t /*ext2*/) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "notify msg: %x", static_cast<unsigned>(msgType));
}

void CameraDriver::postDataTimestamp(int64_t /*timestamp*/, int32_t /*msgType*/,
                                     const sp<android::IMemory>& /*dataPtr*/) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "postDataTimestamp %d", 136);
}

void CameraDriver::postData(int32_t /*msgType*/, const sp<android::IMemory>& dataPtr,
                            android::camera_frame_metadata_t* /*metadata*/) {
  int32_t width, height, format;
  {
    // Copied together, so that a dequeue on another thread cannot change the values halfway
    // through the checks below.
    std::lock_guard lock(mutex_);
    width = width_;
    height = height_;
    format = format_;
  }
  int kind;
  if (format == android::HAL_PIXEL_FORMAT_RGB_565) {
    kind = 1;
  } else if (format == android::HAL_PIXEL_FORMAT_YCrCb_420_SP ||
             format == android::HAL_PIXEL_FORMAT_BLOB) {
    kind = 2;
  } else {
    return;
  }
  if (!dataPtr) return;
  // A negative side counts as 0. A 4x2 preview has 8 pixels, so RGB565 needs 16 bytes and 4:2:0
  // needs 12; a longer frame passes with its full size, up to what the int parameter of the
  // callback can hold.
  const size_t pixels = static_cast<size_t>(std::max(width, 0)) * std::max(height, 0);
  const size_t needed = kind == 1 ? pixels * 2 : pixels * 3 / 2;
  if (dataPtr->size() < needed || dataPtr->size() > INT32_MAX) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "postData: frame of %zu bytes, %d*%d needs %zu",
                        dataPtr->size(), width, height, needed);
    return;
  }

  FrameCallback callback;
  void* user;
  {
    // Reading the callback and counting the delivery under one lock leaves clearCallback two
    // cases: this delivery sees null and ends, or it is counted and waited for.
    std::lock_guard lock(callback_mutex_);
    if (callback_ == nullptr) return;
    callback = callback_;
    user = user_;
    ++in_flight_;
  }
  // Marks this thread as delivering, so that a stop from inside the callback does not wait for
  // itself. The earlier value is put back afterwards, in case one driver's callback led into
  // another driver's delivery.
  const CameraDriver* outer = std::exchange(t_delivering, this);
  callback(width, height, kind, dataPtr->pointer(), static_cast<int>(dataPtr->size()), user);
  t_delivering = outer;
  {
    std::lock_guard lock(callback_mutex_);
    --in_flight_;
  }
  idle_.notify_all();
}

void CameraDriver::setCallback(FrameCallback callback, void* user) {
  std::lock_guard lock(callback_mutex_);
  callback_ = callback;
  user_ = user;
}

// The lock must hold callback_mutex_; the wait releases it while sleeping, so postData can count
// down. With one delivery running, another thread waits for 0, while a call from inside that
// callback accepts 1, because its own delivery cannot end before it returns.
void CameraDriver::waitIdle(std::unique_lock<std::mutex>& lock) {
  const int own = t_delivering == this ? 1 : 0;
  idle_.wait(lock, [&] { return in_flight_ <= own; });
}

void CameraDriver::clearCallback() {
  std::unique_lock lock(callback_mutex_);
  // Cleared before the wait, so later frames turn back in postData and the count can only fall
  // unless a new callback is set.
  callback_ = nullptr;
  user_ = nullptr;
  waitIdle(lock);
}

// New deliveries can still begin during this wait, which is why noravex_resize stops the preview
// first.
void CameraDriver::waitForDeliveries() {
  std::unique_lock lock(callback_mutex_);
  waitIdle(lock);
}

bool CameraDriver::connectCamera(int cameraId, const char* clientName) {
  sp<android::Camera> camera =
      android::Camera::connect(cameraId, android::String16(clientName),
                               android::Camera::USE_CALLING_UID, android::Camera::USE_CALLING_PID);
  if (!camera) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "Camera::connect failed: %d, %d", cameraId, 306);
    return false;
  }
  const status_t status = camera->getStatus();
  if (status != android::NO_ERROR) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "Camera::getStatus failed: %d, %d", status, 313);
    // The camera is not in camera_ yet, so release would not reach it.
    camera->disconnect();
    return false;
  }
  std::lock_guard lock(camera_mutex_);
  camera_ = camera;
  camera_id_ = cameraId;
  return true;
}

sp<android::Camera> CameraDriver::currentCamera() const {
  std::lock_guard lock(camera_mutex_);
  return camera_;
}

void CameraDriver::dropCamera() {
  sp<android::Camera> camera;
  {
    std::lock_guard lock(camera_mutex_);
    camera = std::move(camera_);
  }
  // Disconnecting outside the lock keeps other threads that ask for the camera from waiting on it.
  if (camera) camera->disconnect();
}

bool CameraDriver::configure(int* width, int* height, int* fps) {
  const sp<android::Camera> camera = currentCamera();
  if (!camera) return false;
  CameraParameters2 params(camera->getParameters());

  const int want_w = *width, want_h = *height;
  // Checked before anything is changed: the caller's values and the camera's settings stay as they
  // were, and the camera stays connected.
  if (want_w < 0 || want_w > kMaxSide || want_h < 0 || want_h > kMaxSide) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "configure: size %d*%d out of range", want_w,
                        want_h);
    return false;
  }
  // The size asked for stands when the camera lists no usable one.
  int w = want_w, h = want_h;
  std::vector<android::Size> sizes;
  params.getSupportedPreviewSizes(sizes);
  int64_t best = 0;
  bool chosen = false;
  for (const android::Size& s : sizes) {
    // A side of 0 gives a preview without pictures: such a size is never chosen.
    if (s.width <= 0 || s.width > kMaxSide || s.height <= 0 || s.height > kMaxSide) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "configure: listed size %d*%d skipped", s.width,
                          s.height);
      continue;
    }
    // Each difference is weighted by the other wanted side, so both count as areas. For 640x480, a
    // listed 320x240 costs 307200 + 307200 = 614400 and 1280x720 costs 307200 + 153600 = 460800,
    // so the larger one wins. Such products can exceed 32 bits. On equal cost the size listed
    // first stays.
    const int64_t cost = size_cost(int64_t{want_h} * (int64_t{s.width} - want_w)) +
                         size_cost(int64_t{want_w} * (int64_t{s.height} - want_h));
    if (!chosen || cost < best) {
      best = cost;
      chosen = true;
      w = s.width;
      h = s.height;
    }
  }
  params.setPreviewSize(w, h);

  if (w < h) {
    params.set("sensor-rot", camera_id_ == 1 ? 270 : 90);
    params.set("sensor-orient", 1);
    __android_log_print(ANDROID_LOG_INFO, kTag, "set sensor-rot %d*%d", w, h);
  }
  *width = w;
  *height = h;

  // Anything up to 15, zero and negatives included, becomes 15; from 16 on it is 30.
  const int rate = *fps < 16 ? 15 : 30;
  *fps = rate;
  const char* supported = params.get(CameraParameters2::KEY_SUPPORTED_PREVIEW_FPS_RANGE);
  __android_log_print(ANDROID_LOG_INFO, kTag, "setCameraFPS, supported = %s",
                      text_or_null(supported));
  if (supported != nullptr) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "setCameraFPS, fps range 5000 -> %d", rate * 1000);
    // The limits are in thousandths of a frame per second, so a rate of 15 is sent as 5000 to
    // 15000.
    params.setPreviewFpsRange(5000, rate * 1000);
  } else {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "setCameraFPS, no supported range, setPreviewFrameRate");
    params.setPreviewFrameRate(rate);
  }

  const char* name = params.getPreviewFormat();
  int32_t format;
  if (name != nullptr && std::strcmp(name, CameraParameters2::PIXEL_FORMAT_RGB565) == 0) {
    format = android::HAL_PIXEL_FORMAT_RGB_565;
  } else if (name != nullptr && std::strcmp(name, CameraParameters2::PIXEL_FORMAT_YUV420SP) == 0) {
    format = android::HAL_PIXEL_FORMAT_YCrCb_420_SP;
  } else {
    __android_log_print(ANDROID_LOG_INFO, kTag, "get format failed: %s, %d", text_or_null(name),
                        434);
    // With the camera dropped, hasCamera is false and a later noravex_start returns -1.
    dropCamera();
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    format_ = format;
  }

  camera->setParameters(params.flatten());
  // Wrapping this in an sp needs a strong reference held elsewhere, or the end of the temporary
  // could delete the driver; noravex_open holds one during the call.
  const status_t err = camera->setPreviewTarget(sp<android::IGraphicBufferProducer>(this));
  if (err != android::NO_ERROR) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "Camera::setPreviewTarget failed: %d, %d", err,
                        446);
    dropCamera();
    return false;
  }
  return true;
}

bool CameraDriver::startCameraCapture() {
  const sp<android::Camera> camera = currentCamera();
  if (!camera) return false;
  camera->setPreviewCallbackFlags(android::CAMERA_FRAME_CALLBACK_FLAG_ENABLE_MASK |
                                  android::CAMERA_FRAME_CALLBACK_FLAG_COPY_OUT_MASK);
  // Set before startPreview, so the first frames already have a listener.
  camera->setListener(sp<android::CameraListener>(this));
  const status_t err = camera->startPreview();
  if (err != android::NO_ERROR) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "startCapture failed: %d, %d", err, 485);
    return false;
  }
  return true;
}

bool CameraDriver::stopCameraCapture() {
  const sp<android::Camera> camera = currentCamera();
  if (!camera) return false;
  camera->stopPreview();
  return true;
}

// The order matters: the preview stops, running deliveries are waited out, and only then is the
// camera disconnected.
void CameraDriver::release() {
  const sp<android::Camera> camera = currentCamera();
  if (!camera) return;
  camera->stopPreview();
  clearCallback();
  dropCamera();
}

}  // namespace noravex
