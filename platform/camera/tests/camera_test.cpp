// The camera stand-in as a client sees it: cameras described in the handset root, their
// parameters, previews of the set size drawn into the client's buffers and posted to its
// listener, and the journal of every call.
#include "camera/Camera.h"
#include "camera/CameraParameters2.h"
#include "gui/IGraphicBufferProducer.h"
#include "ui/GraphicBuffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "htest/handset_root.h"

namespace {

using namespace android;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 10s;  // the longest any wait for frames may last

// The generated frame `number` of `size` bytes: the number in the first four bytes (little
// endian), then byte i = i + number.
Bytes pattern(uint32_t number, size_t size) {
  Bytes bytes(size);
  for (size_t i = 4; i < size; ++i) bytes[i] = static_cast<uint8_t>(i + number);
  // Shifts give the same byte order on every host: number 258 becomes 2, 1, 0, 0.
  for (size_t i = 0; i < 4 && i < size; ++i) bytes[i] = static_cast<uint8_t>(number >> (8 * i));
  return bytes;
}

// The client's side of the preview's buffer queue: two slots taken in turn; it keeps every
// dequeue and the bytes of every queued buffer.
class Producer : public BnGraphicBufferProducer {
 public:
  struct Dequeue {
    uint32_t width, height, format;
    bool operator==(const Dequeue&) const = default;
  };

  // Requested buffers are 1 × 1 pixel when `small`; dequeue number `reallocate_at` (from 1)
  // tells the service to request its slot's buffer again.
  explicit Producer(bool small = false, int reallocate_at = 0)
      : small_(small), reallocate_at_(reallocate_at) {}

  // The frames queued so far, once there are at least `count` (or the wait has run out).
  std::vector<Bytes> frames(size_t count) {
    std::unique_lock lock(mutex_);
    // A timeout is not reported: the caller gets the frames there are, so tests check the size
    // before indexing.
    queued_.wait_for(lock, kWait, [&] { return frames_.size() >= count; });
    return frames_;
  }
  std::vector<Dequeue> dequeues() const {
    std::lock_guard lock(mutex_);
    return dequeues_;
  }

  status_t requestBuffer(int slot, sp<GraphicBuffer>* buf) override {
    std::lock_guard lock(mutex_);
    // Relies on a dequeue having come first, as the request itself carries no size; the service
    // requests a slot right after dequeuing it.
    const Dequeue& last = dequeues_.back();
    buffers_[slot] = sp<GraphicBuffer>(new GraphicBuffer(
        small_ ? 1 : last.width, small_ ? 1 : last.height, static_cast<PixelFormat>(last.format),
        0));
    *buf = buffers_[slot];
    return NO_ERROR;
  }
  status_t setBufferCount(int) override { return NO_ERROR; }
  status_t dequeueBuffer(int* slot, sp<Fence>* fence, bool, uint32_t width, uint32_t height,
                         uint32_t format, uint32_t) override {
    std::lock_guard lock(mutex_);
    // Recorded before the slot is chosen, so the count runs from 1: the first dequeue gives slot
    // 0, the second slot 1, the third slot 0 again.
    dequeues_.push_back({width, height, format});
    *slot = static_cast<int>(dequeues_.size() - 1) % 2;
    *fence = Fence::NO_FENCE;
    // The count is at least 1 here, so the default reallocate_at of 0 never matches.
    return static_cast<int>(dequeues_.size()) == reallocate_at_ ? BUFFER_NEEDS_REALLOCATION : 0;
  }
  status_t queueBuffer(int slot, const QueueBufferInput&, QueueBufferOutput*) override {
    std::lock_guard lock(mutex_);
    // A slot that was never requested yields null here, and the call fails without recording a
    // frame.
    const sp<GraphicBuffer>& buffer = buffers_[slot];
    void* memory = nullptr;
    if (!buffer || buffer->lock(0, &memory) != NO_ERROR) return BAD_VALUE;
    const uint8_t* bytes = static_cast<const uint8_t*>(memory);
    // The bytes are copied because the service draws into the same buffer again two frames later.
    // The whole buffer is taken, so a frame equals its pattern only if the buffer has exactly the
    // frame's size.
    frames_.emplace_back(bytes, bytes + buffer->size());
    queued_.notify_all();
    return NO_ERROR;
  }
  void cancelBuffer(int, const sp<Fence>&) override {}
  int query(int, int* value) override {
    *value = 0;
    return NO_ERROR;
  }
  status_t connect(const sp<IBinder>&, int, bool, QueueBufferOutput*) override { return NO_ERROR; }
  status_t disconnect(int) override { return NO_ERROR; }

 private:
  const bool small_;
  const int reallocate_at_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::vector<Dequeue> dequeues_;
  std::map<int, sp<GraphicBuffer>> buffers_;
  std::vector<Bytes> frames_;
};

// The client's listener: keeps each posted frame's message type and bytes.
class Listener : public CameraListener {
 public:
  struct Post {
    int32_t type;
    Bytes bytes;
  };

  std::vector<Post> posts(size_t count) {
    std::unique_lock lock(mutex_);
    // A count of 0 is met at once, which lets a test look at the posts without waiting.
    posted_.wait_for(lock, kWait, [&] { return posts_.size() >= count; });
    return posts_;
  }

  void notify(int32_t, int32_t, int32_t) override {}
  void postData(int32_t type, const sp<IMemory>& data, camera_frame_metadata_t*) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(data->pointer());
    std::lock_guard lock(mutex_);
    // Copied during the call, so the record does not depend on how long the posted memory lives.
    posts_.push_back({type, Bytes(bytes, bytes + data->size())});
    posted_.notify_all();
  }
  void postDataTimestamp(int64_t, int32_t, const sp<IMemory>&) override {}

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<Post> posts_;
};

class CameraTest : public htest::HandsetTest {
 protected:
  // Replaces the whole description. A test may call it after asking for cameras: the first test
  // sees 0 cameras, then 3.
  void describe(const std::string& conf) { root.write_file("/.platform/camera.conf", conf); }
  std::vector<std::string> journal() const { return root.records("camera"); }
  // The form in which the journal shows a client that connected with the USE_CALLING constants:
  // the test process's own ids.
  static std::string ids() {
    return "uid=" + std::to_string(getuid()) + " pid=" + std::to_string(getpid());
  }
};

TEST_F(CameraTest, DescribedCamerasAreCountedAndConnected) {
  EXPECT_EQ(Camera::getNumberOfCameras(), 0);  // nothing described
  EXPECT_FALSE(Camera::connect(0, String16("viewer"), Camera::USE_CALLING_UID,
                            Camera::USE_CALLING_PID));

  describe(
      "# two cameras and one that cannot be opened\n"
      "cameras=3\n"
      "camera.1.facing=1   # the front one\n"
      "camera.1.status=5\n"
      "camera.2.connect=0\n");
  // Camera 0 has no lines of its own, so it is there by the count alone and shows the defaults:
  // facing back, status 0.
  EXPECT_EQ(Camera::getNumberOfCameras(), 3);
  CameraInfo info;
  ASSERT_EQ(Camera::getCameraInfo(0, &info), NO_ERROR);
  EXPECT_EQ(info.facing, CAMERA_FACING_BACK);
  ASSERT_EQ(Camera::getCameraInfo(1, &info), NO_ERROR);
  EXPECT_EQ(info.facing, CAMERA_FACING_FRONT);
  // With three cameras the valid numbers are 0 to 2, so these two lie just outside either end.
  EXPECT_EQ(Camera::getCameraInfo(3, &info), BAD_VALUE);
  EXPECT_EQ(Camera::getCameraInfo(-1, &info), BAD_VALUE);

  sp<Camera> back = Camera::connect(0, String16("viewer"), Camera::USE_CALLING_UID,
                                    Camera::USE_CALLING_PID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getStatus(), 0);
  sp<Camera> front = Camera::connect(1, String16("other"), 1234, 5678);
  ASSERT_TRUE(front);
  // A described status other than 0 does not prevent the connection; the client gets the camera
  // and reads the status from it.
  EXPECT_EQ(front->getStatus(), 5);
  // One camera is described as refusing connections and the other does not exist. Both give null,
  // and neither leaves a line in the journal expected below.
  EXPECT_FALSE(Camera::connect(2, String16("viewer"), 0, 0));
  EXPECT_FALSE(Camera::connect(3, String16("viewer"), 0, 0));
  // The two cameras end in different ways, one by an explicit call and one by losing its last
  // reference. Camera 0 goes through both and must still be journalled once.
  back->disconnect();
  front.clear();  // the last reference disconnects
  back.clear();   // disconnected once only

  EXPECT_EQ(journal(), (std::vector<std::string>{
                           "connect 0 viewer " + ids(),
                           "status 0 0",
                           "connect 1 other uid=1234 pid=5678",
                           "status 1 5",
                           "disconnect 0",
                           "disconnect 1",
                       }));
}

TEST_F(CameraTest, ParametersListTheDescribedSizesAndRanges) {
  describe(
      "cameras=2\n"
      "camera.0.sizes=1280x720,bad,640x480\n"
      "camera.0.format=rgb565\n"
      "camera.0.fps-range=(5000,15000),(5000,30000)\n");
  sp<Camera> described = Camera::connect(0, String16("viewer"), 0, 0);
  ASSERT_TRUE(described);
  // The described size list is handed on word for word, "bad" included; only parsing skips that
  // entry. The preview size is the first that parses, 1280x720.
  EXPECT_EQ(described->getParameters(),
            "preview-format=rgb565;preview-size-values=1280x720,bad,640x480;"
            "preview-fps-range-values=(5000,15000),(5000,30000);preview-size=1280x720;"
            "preview-frame-rate=30");
  const CameraParameters2 params(described->getParameters());
  std::vector<Size> sizes;
  params.getSupportedPreviewSizes(sizes);
  EXPECT_EQ(sizes, (std::vector<Size>{{1280, 720}, {640, 480}}));

  // A camera described by its number alone.
  sp<Camera> plain = Camera::connect(1, String16("viewer"), 0, 0);
  ASSERT_TRUE(plain);
  // The two absent settings differ: the size list appears as an empty value, while the fps range,
  // being optional, has no key at all.
  EXPECT_EQ(plain->getParameters(),
            "preview-format=yuv420sp;preview-size-values=;preview-size=640x480;"
            "preview-frame-rate=30");

  // What the client sets is kept in order, new keys after the others.
  CameraParameters2 changed(plain->getParameters());
  // An existing key keeps its place when its value changes, so preview-size stays third and
  // sensor-rot goes to the end.
  changed.setPreviewSize(320, 240);
  changed.set("sensor-rot", 90);
  EXPECT_EQ(plain->setParameters(changed.flatten()), NO_ERROR);
  EXPECT_EQ(plain->getParameters(),
            "preview-format=yuv420sp;preview-size-values=;preview-size=320x240;"
            "preview-frame-rate=30;sensor-rot=90");
  EXPECT_EQ(journal().back(), "setParameters 1 " + plain->getParameters());
}

struct PreviewCase {
  const char* format;
  uint32_t buffer_format;  // what the service dequeues with
  size_t frame_bytes;      // of a 32 × 24 frame
};

class Preview : public CameraTest, public ::testing::WithParamInterface<PreviewCase> {};

TEST_P(Preview, DrawsFramesOfTheSetSizeIntoTheClientsBuffersAndPostsThem) {
  const PreviewCase& c = GetParam();
  // The set size, 32x24, is deliberately not the first in the list, so a service that kept its
  // default of 64x48 would fail. A rate of 200 makes a period of 5 ms, which keeps the waits
  // short.
  describe("cameras=1\ncamera.0.sizes=64x48,32x24\ncamera.0.rate=200\ncamera.0.format=" +
           std::string(c.format) + "\n");
  sp<Camera> camera = Camera::connect(0, String16("viewer"), 0, 0);
  ASSERT_TRUE(camera);
  CameraParameters2 params(camera->getParameters());
  params.setPreviewSize(32, 24);
  ASSERT_EQ(camera->setParameters(params.flatten()), NO_ERROR);
  // The third dequeue, which is slot 0 for the second time, asks for reallocation.
  sp<Producer> producer(new Producer(false, 3));
  sp<Listener> listener(new Listener());
  ASSERT_EQ(camera->setPreviewTarget(producer), NO_ERROR);
  camera->setPreviewCallbackFlags(CAMERA_FRAME_CALLBACK_FLAG_ENABLE_MASK);
  camera->setListener(listener);
  // Target, flags and listener are set before the start so that frame 0 reaches both sides;
  // otherwise the posts could begin at a later number and not match the pattern for n.
  ASSERT_EQ(camera->startPreview(), NO_ERROR);
  EXPECT_TRUE(camera->previewEnabled());
  // Four frames put the third dequeue and its repeated request behind us, so the second
  // startPreview line has a fixed place in the journal.
  ASSERT_GE(producer->frames(4).size(), 4u);
  ASSERT_GE(listener->posts(4).size(), 4u);

  // Starting again while the preview runs starts no second pump: the frames go on in order.
  ASSERT_EQ(camera->startPreview(), NO_ERROR);
  const std::vector<Bytes> frames = producer->frames(6);
  const std::vector<Listener::Post> posts = listener->posts(6);
  camera->stopPreview();
  EXPECT_FALSE(camera->previewEnabled());
  // Waits for the pump to leave its loop, so the dequeues and the journal read below no longer
  // change.
  camera->disconnect();

  ASSERT_GE(frames.size(), 6u);
  ASSERT_GE(posts.size(), 6u);
  // A second pump would count from 0 again, so its frames would break this sequence.
  for (uint32_t n = 0; n < 6; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(frames[n], pattern(n, c.frame_bytes));
    EXPECT_EQ(posts[n].type, CAMERA_MSG_PREVIEW_FRAME);
    EXPECT_EQ(posts[n].bytes, pattern(n, c.frame_bytes));
  }
  for (const Producer::Dequeue& d : producer->dequeues()) {
    EXPECT_EQ(d, (Producer::Dequeue{32, 24, c.buffer_format}));
  }
  const std::string request = " 32x24 format=" + std::to_string(c.buffer_format);
  // Three requests are expected however many frames were drawn, because the service keeps each
  // slot's buffer. The second start is journalled although it starts no pump.
  EXPECT_EQ(journal(), (std::vector<std::string>{
                           "connect 0 viewer uid=0 pid=0",
                           "setParameters 0 " + params.flatten(),
                           "setPreviewTarget 0",
                           "callbackFlags 0 1",
                           "startPreview 0",
                           "requestBuffer 0 slot=0" + request,  // each slot's first use
                           "requestBuffer 0 slot=1" + request,
                           "requestBuffer 0 slot=0" + request,  // asked to reallocate
                           "startPreview 0",
                           "stopPreview 0",
                           "disconnect 0",
                       }));
}

// 32 x 24 is 768 pixels: 1152 bytes at 12 bits a pixel and 1536 at 16.
INSTANTIATE_TEST_SUITE_P(Formats, Preview,
                         ::testing::Values(PreviewCase{"yuv420sp", 17, 32 * 24 * 3 / 2},
                                           PreviewCase{"rgb565", 4, 32 * 24 * 2}));

TEST_F(CameraTest, FramesComeFromTheDescribedFileInTurn) {
  // Two 4 × 2 frames of 12 bytes, the second one cut short by the end of the file.
  root.write_file("/dev/camera-frames", "0123456789abABCDEFGHI");
  describe(
      "cameras=1\ncamera.0.sizes=4x2\ncamera.0.rate=200\ncamera.0.frames=/dev/camera-frames\n");
  sp<Camera> camera = Camera::connect(0, String16("viewer"), 0, 0);
  ASSERT_TRUE(camera);
  sp<Listener> listener(new Listener());
  camera->setPreviewCallbackFlags(CAMERA_FRAME_CALLBACK_FLAG_ENABLE_MASK);
  camera->setListener(listener);
  // No preview target is set, so the frames go to the listener alone.
  ASSERT_EQ(camera->startPreview(), NO_ERROR);
  const std::vector<Listener::Post> posts = listener->posts(3);
  camera->disconnect();

  // The file is read as one loop of bytes, a frame's size at a time.
  ASSERT_GE(posts.size(), 3u);
  const auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  EXPECT_EQ(text(posts[0].bytes), "0123456789ab");
  // Frame 1 starts at byte 12 of 21: nine bytes remain, and the last three come from the start of
  // the file. Frame 2 goes on from byte 3.
  EXPECT_EQ(text(posts[1].bytes), "ABCDEFGHI012");
  EXPECT_EQ(text(posts[2].bytes), "3456789abABC");
}

TEST_F(CameraTest, ABufferTooSmallIsNeverWrittenAndTheFrameIsStillPosted) {
  describe("cameras=1\ncamera.0.sizes=8x8\ncamera.0.rate=200\n");
  sp<Camera> camera = Camera::connect(0, String16("viewer"), 0, 0);
  ASSERT_TRUE(camera);
  // Whatever size is dequeued, this producer hands out buffers of 1 x 1 pixel, while an 8 x 8
  // frame needs 96 bytes.
  sp<Producer> producer(new Producer(true));
  sp<Listener> listener(new Listener());
  ASSERT_EQ(camera->setPreviewTarget(producer), NO_ERROR);
  camera->setPreviewCallbackFlags(CAMERA_FRAME_CALLBACK_FLAG_ENABLE_MASK);
  camera->setListener(listener);
  ASSERT_EQ(camera->startPreview(), NO_ERROR);
  // Returns a frame only because the service queues the slot even when it could not draw into it.
  const std::vector<Bytes> frames = producer->frames(1);
  const std::vector<Listener::Post> posts = listener->posts(1);
  camera->disconnect();

  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], Bytes(1, 0));  // 1 × 1 at 12 bits a pixel: one byte, untouched
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].bytes, pattern(0, 8 * 8 * 3 / 2));
  const std::vector<std::string> lines = journal();
  // Searched for rather than compared as a whole, since the number of short buffer lines depends
  // on how many frames ran before the disconnect.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "short buffer 0 slot=0"), lines.end());
}

TEST_F(CameraTest, FramesArePostedOnlyWhenTheCallbackFlagsHaveBitZero) {
  describe("cameras=1\ncamera.0.sizes=8x8\ncamera.0.rate=200\n");
  sp<Camera> camera = Camera::connect(0, String16("viewer"), 0, 0);
  ASSERT_TRUE(camera);
  sp<Producer> producer(new Producer());
  sp<Listener> listener(new Listener());
  ASSERT_EQ(camera->setPreviewTarget(producer), NO_ERROR);
  // The one-shot flag does not contain the enable bit, so setting it alone must post nothing.
  camera->setPreviewCallbackFlags(CAMERA_FRAME_CALLBACK_FLAG_ONE_SHOT_MASK);
  camera->setListener(listener);
  ASSERT_EQ(camera->startPreview(), NO_ERROR);
  // Three drawn frames give a wrong post the chance to happen, and the disconnect ends the pump
  // before the listener is checked.
  EXPECT_GE(producer->frames(3).size(), 3u);  // drawn all the same
  camera->disconnect();
  EXPECT_TRUE(listener->posts(0).empty());
}

TEST_F(CameraTest, DescribedErrorsAreWhatTheCallsAnswer) {
  describe(
      "cameras=2\n"
      "camera.0.target-error=-19\n"
      "camera.1.start-error=-38\n");
  sp<Producer> producer(new Producer());
  sp<Camera> first = Camera::connect(0, String16("viewer"), 0, 0);
  sp<Camera> second = Camera::connect(1, String16("viewer"), 0, 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // The described number comes back unchanged, and the target is not taken over.
  EXPECT_EQ(first->setPreviewTarget(producer), -19);
  EXPECT_EQ(second->setPreviewTarget(producer), NO_ERROR);
  // The error is answered before any pump is started, so the preview stays disabled although the
  // target was accepted.
  EXPECT_EQ(second->startPreview(), -38);
  EXPECT_FALSE(second->previewEnabled());
  first->disconnect();
  // This camera has no start error described, so the call gets as far as the connection check.
  EXPECT_EQ(first->startPreview(), NO_INIT);  // disconnected
  // Both cameras were given this producer, but the first refused it and the second never started,
  // so no buffer was asked for.
  EXPECT_TRUE(producer->dequeues().empty());
}

}  // namespace
