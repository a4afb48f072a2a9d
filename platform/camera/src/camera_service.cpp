/*
 * Runs one described camera: a pump thread makes numbered frames, writes them into buffers taken
 * from the preview target and posts them to the listener. Client calls and the pump share state
 * under mutex_; for each frame the pump copies what it needs into a FrameSetup, so target and
 * listener are called without the lock. wake_ works both ways: it cuts the pump's wait short when
 * the preview stops, and tells disconnect() that a pump has left its loop. Once disconnected, the
 * service starts no further preview.
 */
#include "camera_service.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/endian.h"
#include "platform/handset_root.h"

namespace android {

namespace {

// Frames larger than this are not read from a frame file.
constexpr size_t kMaxFrameFile = 64u << 20;

// The service whose pump runs on this thread, if any.
thread_local const CameraService* t_pump_of = nullptr;

std::string fmt_id(const char* what, int id) {
  return std::string(what) + " " + std::to_string(id);
}

}  // namespace

CameraService::CameraService(int id, camera_host::CameraDescription description)
    : id_(id), description_(std::move(description)) {
  params_.setPreviewFormat(description_.format.c_str());
  params_.set(CameraParameters2::KEY_SUPPORTED_PREVIEW_SIZES, description_.sizes.c_str());
  if (description_.fps_ranges) {
    params_.set(CameraParameters2::KEY_SUPPORTED_PREVIEW_FPS_RANGE,
                description_.fps_ranges->c_str());
  }
  std::vector<Size> sizes;
  params_.getSupportedPreviewSizes(sizes);
  // Without a usable size in the description the preview starts at 640x480.
  params_.setPreviewSize(sizes.empty() ? 640 : sizes[0].width,
                         sizes.empty() ? 480 : sizes[0].height);
  params_.setPreviewFrameRate(30);
  // A file that is missing, empty or over the limit leaves frames_ empty, and frame_bytes() then
  // generates its pattern.
  if (!description_.frames.empty()) {
    std::ifstream in(platform::handset_path(description_.frames), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (bytes.size() <= kMaxFrameFile) frames_ = std::move(bytes);
  }
}

// The pump holds a reference to the service, so the last one may go on the pump's own thread;
// reap() detaches it then, as destroying a joinable std::thread ends the process.
CameraService::~CameraService() { reap(std::move(pump_)); }

void CameraService::reap(std::thread pump) {
  if (!pump.joinable()) return;
  if (pump.get_id() == std::this_thread::get_id()) {
    pump.detach();  // asked from a frame's own callback: the pump ends by itself
  } else {
    pump.join();
  }
}

void CameraService::disconnect() {
  std::thread pump;
  {
    std::lock_guard lock(mutex_);
    if (!connected_) return;
    connected_ = false;
    running_ = false;
    wake_.notify_all();
    // Taking the handle under the lock leaves one caller to join it. The join itself runs
    // unlocked, because the pump needs mutex_ to get out of its loop.
    pump = std::move(pump_);
  }
  reap(std::move(pump));
  std::unique_lock lock(mutex_);
  // A pump that another caller is joining ends too; the calling pump cannot wait for itself.
  const int own = t_pump_of == this ? 1 : 0;
  // If startPreview() has already taken a stopped pump out to join it, the handle above was empty
  // and nothing was joined, yet pumps_alive_ is still 1. Waiting on the count covers that pump
  // before the target and buffers are dropped.
  wake_.wait(lock, [&] { return pumps_alive_ <= own; });
  target_.clear();
  listener_.clear();
  buffers_ = {};
  camera_host::journal(fmt_id("disconnect", id_));
}

std::string CameraService::parameters() const {
  std::lock_guard lock(mutex_);
  return params_.flatten();
}

status_t CameraService::setParameters(const std::string& params) {
  std::lock_guard lock(mutex_);
  params_.unflatten(params);
  camera_host::journal(fmt_id("setParameters", id_) + " " + params_.flatten());
  return NO_ERROR;
}

status_t CameraService::setPreviewTarget(const sp<IGraphicBufferProducer>& target) {
  camera_host::journal(fmt_id("setPreviewTarget", id_));
  if (description_.target_error != 0) return description_.target_error;
  {
    std::lock_guard lock(mutex_);
    target_ = target;
    // Slot numbers belong to one target, so buffers kept for the old one must not be used for the
    // same slots of the new.
    buffers_ = {};
  }
  // Has to follow the locked block: run_probe() takes mutex_ itself, and the mutex is not
  // recursive.
  if (target && !description_.probe.empty()) run_probe(target);
  return NO_ERROR;
}

void CameraService::setCallbackFlags(int flags) {
  std::lock_guard lock(mutex_);
  flags_ = flags;
  camera_host::journal(fmt_id("callbackFlags", id_) + " " + std::to_string(flags));
}

void CameraService::setListener(const sp<CameraListener>& listener) {
  std::lock_guard lock(mutex_);
  listener_ = listener;
}

status_t CameraService::startPreview() {
  if (description_.start_error != 0) return description_.start_error;
  // At most one old pump is taken out per round and joined unlocked. The state is then checked
  // afresh, since a disconnect or another start may have come in meanwhile.
  for (;;) {
    std::thread stopped;
    {
      std::lock_guard lock(mutex_);
      if (!connected_) return NO_INIT;
      if (running_ || !pump_.joinable()) {
        camera_host::journal(fmt_id("startPreview", id_));
        if (running_) return NO_ERROR;  // already previewing: no second pump
        running_ = true;
        // A frame callback may stop and restart the preview: its pump, say generation 1, is
        // detached and generation 2 starts. Back in its loop the old pump finds running_ true
        // again, and only the changed number makes it leave.
        const uint64_t generation = ++generation_;
        // Counted before the thread exists, so disconnect() cannot overlook a pump that has yet to
        // run.
        ++pumps_alive_;
        sp<CameraService> self(this);
        pump_ = std::thread([self, generation] { self->pump(generation); });
        return NO_ERROR;
      }
      stopped = std::move(pump_);  // a pump stopped earlier, joined before a new one starts
    }
    reap(std::move(stopped));
  }
}

void CameraService::stopPreview() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  running_ = false;
  wake_.notify_all();
  camera_host::journal(fmt_id("stopPreview", id_));
}

bool CameraService::previewEnabled() const {
  std::lock_guard lock(mutex_);
  return running_;
}

CameraService::FrameSetup CameraService::setup() const {
  FrameSetup s;
  s.target = target_;
  s.listener = listener_;
  s.flags = flags_;
  params_.getPreviewSize(&s.width, &s.height);
  const char* format = params_.getPreviewFormat();
  s.rgb565 = format != nullptr && std::strcmp(format, CameraParameters2::PIXEL_FORMAT_RGB565) == 0;
  // A described buffer format changes only what is asked of the target; the frame's byte count
  // still follows rgb565.
  s.buffer_format = description_.buffer_format >= 0
                        ? description_.buffer_format
                        : (s.rgb565 ? HAL_PIXEL_FORMAT_RGB_565 : HAL_PIXEL_FORMAT_YCrCb_420_SP);
  return s;
}

void CameraService::pump(uint64_t generation) {
  t_pump_of = this;
  run_frames(generation);
  std::lock_guard lock(mutex_);
  --pumps_alive_;
  wake_.notify_all();
}

void CameraService::run_frames(uint64_t generation) {
  for (uint64_t number = 0;; ++number) {
    FrameSetup s;
    {
      std::unique_lock lock(mutex_);
      int fps = description_.rate;
      // A described rate wins, then the upper end of the fps range, given in thousandths: 30000 is
      // 30 fps, a period of 33333 microseconds. The clamp below keeps the divisor from being zero
      // or negative.
      if (fps <= 0) {
        int lo, hi;
        params_.getPreviewFpsRange(&lo, &hi);
        fps = hi > 0 ? hi / 1000 : params_.getPreviewFrameRate();
      }
      const auto period = std::chrono::microseconds(1000000 / std::clamp(fps, 1, 1000));
      const auto stopped = [&] { return !running_ || generation_ != generation; };
      // Waiting comes first, so frame 0 appears one period after the start. The lock is held again
      // here, so the stop check and setup() see the same state.
      if (wake_.wait_for(lock, period, stopped) || stopped()) return;
      s = setup();
    }
    if (s.width > 0 && s.height > 0 && s.width <= 8192 && s.height <= 8192) frame(number, s);
  }
}

std::vector<uint8_t> CameraService::frame_bytes(uint64_t number, size_t size) const {
  std::vector<uint8_t> bytes(size, 0);
  if (frames_.empty()) {
    // A generated pattern: the frame number in the first four bytes, then a ramp.
    for (size_t i = 4; i < size; ++i) bytes[i] = static_cast<uint8_t>(i + number);
    if (size >= 4) base::store_le32(bytes.data(), static_cast<uint32_t>(number));
    return bytes;
  }
  // The file's frames in turn, looped; the file is taken as frames of the current size.
  size_t at = static_cast<size_t>((number * size) % frames_.size());
  // With a 21-byte file and 12-byte frames, frame 1 starts at 12 and takes 9 bytes, then 3 from
  // the beginning; frame 2 starts at 24 % 21 = 3.
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(size - done, frames_.size() - at);
    std::memcpy(bytes.data() + done, frames_.data() + at, n);
    done += n;
    at = 0;
  }
  return bytes;
}

void CameraService::frame(uint64_t number, const FrameSetup& s) {
  const size_t pixels = static_cast<size_t>(s.width) * static_cast<size_t>(s.height);
  const size_t size = s.rgb565 ? pixels * 2 : pixels * 3 / 2;
  const std::vector<uint8_t> bytes = frame_bytes(number, size);

  if (s.target) {
    int slot = -1;
    sp<Fence> fence;
    const status_t dequeued =
        s.target->dequeueBuffer(&slot, &fence, false, s.width, s.height, s.buffer_format, 0);
    if (dequeued >= 0 && slot >= 0 && static_cast<size_t>(slot) < buffers_.size()) {
      sp<GraphicBuffer> buffer;
      {
        std::lock_guard lock(mutex_);
        buffer = buffers_[slot];
      }
      // A failed request stores null for the slot, so the buffer is requested again the next time
      // the slot comes up.
      if (!buffer || (dequeued & IGraphicBufferProducer::BUFFER_NEEDS_REALLOCATION)) {
        buffer.clear();
        if (s.target->requestBuffer(slot, &buffer) == NO_ERROR && buffer) {
          camera_host::journal(fmt_id("requestBuffer", id_) + " slot=" + std::to_string(slot) +
                               " " + std::to_string(buffer->getWidth()) + "x" +
                               std::to_string(buffer->getHeight()) +
                               " format=" + std::to_string(buffer->getPixelFormat()));
        }
        std::lock_guard lock(mutex_);
        buffers_[slot] = buffer;
      }
      void* memory = nullptr;
      if (buffer && buffer->size() >= size && buffer->lock(0, &memory) == NO_ERROR) {
        std::memcpy(memory, bytes.data(), size);
        buffer->unlock();
      } else {
        camera_host::journal(fmt_id("short buffer", id_) + " slot=" + std::to_string(slot));
      }
      // The slot is queued even if nothing was written; otherwise it would stay dequeued.
      IGraphicBufferProducer::QueueBufferInput input;
      input.fence = Fence::NO_FENCE;
      IGraphicBufferProducer::QueueBufferOutput output;
      s.target->queueBuffer(slot, input, &output);
    }
  }
  // Posting does not depend on the target: a frame goes out even with no target or after a failed
  // dequeue.
  if ((s.flags & CAMERA_FRAME_CALLBACK_FLAG_ENABLE_MASK) && s.listener) {
    s.listener->postData(CAMERA_MSG_PREVIEW_FRAME, sp<IMemory>(new MemoryBase(bytes)), nullptr);
  }
}

void CameraService::run_probe(const sp<IGraphicBufferProducer>& target) {
  FrameSetup s;
  {
    std::lock_guard lock(mutex_);
    s = setup();
  }
  std::istringstream calls(description_.probe);
  // The script reads like "count 4;dequeue;queue 0", and a missing number counts as 0. Nothing
  // pairs a dequeue with a queue or cancel; the script must do so itself.
  for (std::string call; std::getline(calls, call, ';');) {
    std::istringstream words(call);
    std::string verb;
    int arg = 0;
    words >> verb >> arg;
    std::string result;
    if (verb == "count") {
      result = std::to_string(target->setBufferCount(arg));
    } else if (verb == "dequeue") {
      int slot = -1;
      sp<Fence> fence;
      const status_t st =
          target->dequeueBuffer(&slot, &fence, false, s.width, s.height, s.buffer_format, 0);
      result = std::to_string(st) + (st >= 0 ? " slot=" + std::to_string(slot) : "");
    } else if (verb == "queue") {
      IGraphicBufferProducer::QueueBufferOutput output;
      result = std::to_string(target->queueBuffer(arg, {}, &output));
    } else if (verb == "cancel") {
      target->cancelBuffer(arg, Fence::NO_FENCE);
      result = "done";
    } else if (verb == "query") {
      int value = 0;
      const int st = target->query(arg, &value);
      result = std::to_string(st) + (st == 0 ? " value=" + std::to_string(value) : "");
    } else if (verb == "request") {
      sp<GraphicBuffer> buffer;
      const status_t st = target->requestBuffer(arg, &buffer);
      result = std::to_string(st);
      if (st == NO_ERROR && buffer) {
        result += " " + std::to_string(buffer->getWidth()) + "x" +
                  std::to_string(buffer->getHeight()) +
                  " format=" + std::to_string(buffer->getPixelFormat());
      }
    } else {
      result = "unknown";
    }
    camera_host::journal("probe " + call + " -> " + result);
  }
}

}  // namespace android
