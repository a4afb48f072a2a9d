// The preview: frames from the fake camera service through the driver's buffers to the
// callback, the producer operations, a resize, and stopping while frames are on their way.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>

#include "camera_fixture.h"
#include "htest/process.h"

namespace noravex_test {
namespace {

constexpr const char* kTag = "Noravex7";

// The size is held per 4 pixels to stay a whole number: 6 bytes for 4 pixels is 1.5 a pixel, and 8
// bytes is 2 a pixel.
struct FormatCase {
  const char* name;
  const char* conf;  // camera 0's extra lines
  int kind;
  size_t bytes_per_4_pixels;
};

class FramesFlow : public CameraTest, public ::testing::WithParamInterface<FormatCase> {};

// Runs a preview from a known file and compares each kept frame byte for byte with the part of the
// file it must have come from.
TEST_P(FramesFlow, DeliveredByKindWithTheFramesBytes) {
  const FormatCase& c = GetParam();
  // Four NV21 frames of 115200 bytes make 460800 bytes, which is also exactly three frames of
  // 153600 at 2 bytes a pixel. The file therefore splits evenly for every case.
  const std::string file = make_frames("/data/frames.yuv", 320, 240, 4);
  describe(std::string("cameras=1\ncamera.0.sizes=320x240\ncamera.0.frames=/data/frames.yuv\n") +
           "camera.0.rate=200\n" + c.conf);
  int w = 320, h = 240, fps = 30;
  void* handle = noravex_open(0, "client", &w, &h, &fps);
  ASSERT_NE(handle, nullptr);
  FrameCollector frames;
  ASSERT_EQ(noravex_start(handle, &FrameCollector::callback, &frames), 0);
  // Six frames are more than the file holds in either format, so the comparison below also covers
  // the return to its start.
  ASSERT_TRUE(htest::eventually([&] { return frames.count() >= 6; }));
  noravex_stop(handle);
  // Taken between stop and close, then compared after the close, so a frame delivered once
  // noravex_stop has returned shows up as a difference.
  const size_t after_stop = frames.count();
  noravex_close(handle);
  EXPECT_EQ(frames.count(), after_stop);

  const std::vector<Frame> got = frames.frames();
  const size_t size = 320 * 240 * c.bytes_per_4_pixels / 4;
  ASSERT_GE(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].width, 320);
    EXPECT_EQ(got[i].height, 240);
    EXPECT_EQ(got[i].kind, c.kind);
    ASSERT_EQ(got[i].bytes.size(), size);
    // The file's frames in turn, looped.
    std::string expected;
    while (expected.size() < size * (i + 1)) expected += file;
    // Compared as a bool, since a failing EXPECT_EQ would print both frames' raw bytes.
    EXPECT_TRUE(got[i].bytes == expected.substr(size * i, size)) << "frame " << i;
  }
  const auto journalled = journal();
  EXPECT_NE(std::find(journalled.begin(), journalled.end(), "callbackFlags 0 5"), journalled.end());
}

// The case with buffer-format 33 must reach the client with the same kind and size as the plain
// one, so that setting stays invisible to the callback.
INSTANTIATE_TEST_SUITE_P(Formats, FramesFlow,
                         ::testing::Values(FormatCase{"Nv21", "", 2, 6},
                                           FormatCase{"BufferFormat33",
                                                      "camera.0.buffer-format=33\n", 2, 6},
                                           FormatCase{"Rgb565", "camera.0.format=rgb565\n", 1, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// The service works through the probe list during noravex_open: the results are already in the
// journal although no preview was started.
TEST_F(CameraTest, ProducerOperationsAsTheServiceProbesThem) {
  describe(
      "cameras=1\ncamera.0.sizes=320x240\n"
      "camera.0.probe=count 2;dequeue;dequeue;dequeue;queue 0;queue 0;query 7;count 0;dequeue;"
      "dequeue;count 40;dequeue;query 0;query 3;query 10;request 40;cancel 5\n");
  int w = 320, h = 240, fps = 15;
  void* handle = noravex_open(0, "client", &w, &h, &fps);
  ASSERT_NE(handle, nullptr);
  std::vector<std::string> probes;
  for (const auto& line : journal()) {
    if (line.starts_with("probe ")) probes.push_back(line);
  }
  // With a count of 2 the free slots are handed out from the highest down, 1 then 0, and a third
  // dequeue fails. Slot 0 can be queued once, and queuing it again fails because it is no longer
  // dequeued. A count of 0 still leaves one slot to dequeue, and a count of 40 is accepted but
  // hands out slot 31 first, so 32 slots are the most. Requesting slot 40 is refused outright.
  EXPECT_EQ(probes, (std::vector<std::string>{
                        "probe count 2 -> 0",
                        "probe dequeue -> 0 slot=1",
                        "probe dequeue -> 0 slot=0",
                        "probe dequeue -> -61",
                        "probe queue 0 -> 0",
                        "probe queue 0 -> -2147483648",
                        "probe query 7 -> -22",
                        "probe count 0 -> 0",
                        "probe dequeue -> 0 slot=0",
                        "probe dequeue -> -61",
                        "probe count 40 -> 0",
                        "probe dequeue -> 0 slot=31",
                        "probe query 0 -> 0 value=320",
                        "probe query 3 -> 0 value=1",
                        "probe query 10 -> 0 value=256",
                        "probe request 40 -> -75",
                        "probe cancel 5 -> done",
                    }));
  const auto records = log();
  EXPECT_TRUE(htest::has_record(records, 4, kTag, "dequeueBuffer failed: 2, 180"));
  // The number logged is the buffer count in force, so this 1 comes from the probe that asked for
  // a count of 0.
  EXPECT_TRUE(htest::has_record(records, 4, kTag, "dequeueBuffer failed: 1, 180"));
  EXPECT_TRUE(htest::has_record(records, 4, kTag, "queueBuffer failed: 0, 198"));
  EXPECT_TRUE(htest::has_record(records, 4, kTag, "query: 7, 279"));
  EXPECT_TRUE(htest::has_record(records, 4, kTag, "requestBuffer failed: 40, 143"));
  EXPECT_TRUE(htest::has_record(records, 4, kTag, "cancelBuffer failed: 5, 250"));
  noravex_close(handle);
}

TEST_F(CameraTest, ResizeRequestsNewBuffersOfTheNewSize) {
  describe("cameras=1\ncamera.0.sizes=640x480,320x240\ncamera.0.rate=200\n");
  int w = 320, h = 240, fps = 30;
  void* handle = noravex_open(0, "client", &w, &h, &fps);
  ASSERT_NE(handle, nullptr);
  // The default of 16 kept frames could fill up with 320x240 ones before the resize, and the large
  // frames would then be counted but not kept.
  FrameCollector frames(1000);
  ASSERT_EQ(noravex_start(handle, &FrameCollector::callback, &frames), 0);
  ASSERT_TRUE(htest::eventually([&] { return frames.count() >= 3; }));
  w = 640, h = 480;
  // Called while the preview runs, with no stop before it or start after it: frames of the new
  // size must arrive by themselves.
  noravex_resize(handle, &w, &h, &fps);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  auto large = [&] {
    size_t n = 0;
    for (const Frame& f : frames.frames()) {
      // Counts a frame only if its byte count fits the new size too, 640 * 480 * 3 / 2 = 460800,
      // so a new size reported with old data does not pass.
      n += f.width == 640 && f.height == 480 && f.bytes.size() == 640 * 480 * 3 / 2;
    }
    return n;
  };
  ASSERT_TRUE(htest::eventually([&] { return large() >= 3; }));
  noravex_close(handle);

  size_t small_requests = 0, large_requests = 0;
  for (const auto& line : journal()) {
    EXPECT_FALSE(line.starts_with("short buffer")) << line;
    // Slot 0 stands for a whole set of buffers, so a match shows that a set was requested at that
    // size.
    small_requests += line.starts_with("requestBuffer 0 ") && line.ends_with(" 320x240 format=17");
    large_requests += line.starts_with("requestBuffer 0 ") && line.ends_with(" 640x480 format=17");
  }
  EXPECT_GE(small_requests, 1u);
  EXPECT_GE(large_requests, 1u);
  EXPECT_TRUE(htest::has_record(log(), 4, kTag, "noravex_resize"));
}

// What a client frees right after stopping: a callback that came later would touch it.
struct ClientData {
  // Atomic because the delivering thread raises it while the test polls it.
  std::atomic<int> frames{0};
  char scratch[256] = {};
};

// Works on the frame for a while, so that a stop often finds a delivery in flight.
void touch(int, int, int, void* data, int size, void* user) {
  auto* client = static_cast<ClientData*>(user);
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    // Both indexes wrap, so the loop can run to its deadline whatever the frame size; it writes to
    // the client's memory all that time.
    client->scratch[i % sizeof client->scratch] = static_cast<char*>(data)[i % size];
  }
  // Raised last, so a count above 0 means that one callback has run through its whole loop.
  ++client->frames;
}

TEST_F(CameraTest, NoCallbackAfterStopReturns) {
  describe("cameras=1\ncamera.0.sizes=64x48\ncamera.0.rate=1000\n");
  int w = 64, h = 48, fps = 30;
  void* handle = noravex_open(0, "client", &w, &h, &fps);
  ASSERT_NE(handle, nullptr);
  for (int round = 0; round < 500; ++round) {
    auto client = std::make_unique<ClientData>();
    ASSERT_EQ(noravex_start(handle, &touch, client.get()), 0);
    // Even rounds stop after at least one delivery; odd rounds stop straight after the start, when
    // the first frame may not have come yet.
    if (round % 2 == 0) {
      ASSERT_TRUE(htest::eventually([&] { return client->frames > 0; }));
    }
    noravex_stop(handle);
    client.reset();  // freed at once: ASan reports any later callback
  }
  noravex_close(handle);
}

// Shared by the test and the callback. The handle must be set before noravex_start, as the first
// frame already uses it.
struct StopFromInside {
  void* handle = nullptr;
  std::atomic<int> frames{0};
};

// Here noravex_stop runs on the thread that makes the delivery, so waiting for that delivery to
// end would mean waiting for itself.
TEST_F(CameraTest, StopFromInsideTheCallbackReturns) {
  describe("cameras=1\ncamera.0.sizes=64x48\ncamera.0.rate=500\n");
  int w = 64, h = 48, fps = 30;
  StopFromInside state;
  state.handle = noravex_open(0, "client", &w, &h, &fps);
  ASSERT_NE(state.handle, nullptr);
  ASSERT_EQ(noravex_start(
                state.handle,
                [](int, int, int, void*, int, void* user) {
                  auto* s = static_cast<StopFromInside*>(user);
                  ++s->frames;
                  noravex_stop(s->handle);
                },
                &state),
            0);
  ASSERT_TRUE(htest::eventually([&] { return state.frames > 0; }));
  noravex_close(state.handle);
  // Read after the close: the stop made in the first callback must have kept a second one from
  // coming.
  EXPECT_EQ(state.frames, 1);
}

// The generated frames carry their number in bytes 0..3.
uint32_t frame_number(const Frame& frame) {
  uint32_t n = 0;
  // The lowest byte comes first, so bytes 44, 1, 0, 0 give 1 * 256 + 44 = 300. The cast keeps a
  // byte of 128 or more from being sign-extended over the higher ones.
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(frame.bytes[i]);
  return n;
}

TEST_F(CameraTest, StartWhilePreviewingKeepsTheOnePump) {
  describe("cameras=1\ncamera.0.sizes=64x48\ncamera.0.rate=200\n");
  int w = 64, h = 48, fps = 30;
  void* handle = noravex_open(0, "client", &w, &h, &fps);
  ASSERT_NE(handle, nullptr);
  // Enough room to keep frames from both sides of the second start; the numbers are compared
  // across it.
  FrameCollector frames(1000);
  ASSERT_EQ(noravex_start(handle, &FrameCollector::callback, &frames), 0);
  ASSERT_TRUE(htest::eventually([&] { return frames.count() >= 3; }));
  // A second start that blocked, or a stop waiting for a pump nobody ends, would hang the run, so
  // these calls get a time limit.
  finishes_within(std::chrono::seconds(20), [&] {
    EXPECT_EQ(noravex_start(handle, &FrameCollector::callback, &frames), 0);
    const size_t before = frames.count();
    EXPECT_TRUE(htest::eventually([&] { return frames.count() >= before + 10; }));
    noravex_stop(handle);
    noravex_close(handle);
  });
  // One pump: the frame numbers go on rising; a second pump would count from 0 again.
  const std::vector<Frame> got = frames.frames();
  // At least 3 frames before the second start and 10 after it.
  ASSERT_GE(got.size(), 13u);
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_GT(frame_number(got[i]), frame_number(got[i - 1])) << "frame " << i;
  }
}

// The threads of this process.
size_t thread_count() {
  // Linux lists one directory under /proc/self/task for each live thread.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

TEST_F(CameraTest, StartStopAndResizeFromTwoThreads) {
  describe("cameras=1\ncamera.0.sizes=64x48,32x24\ncamera.0.rate=500\n");
  std::thread([] {}).join();  // a sanitizer's own thread, started with the first one, counted
  // Taken before the open, so threads that the open itself starts must be gone at the end as well.
  const size_t threads_before = thread_count();
  int w = 64, h = 48, fps = 30;
  void* handle = noravex_open(0, "client", &w, &h, &fps);
  ASSERT_NE(handle, nullptr);
  FrameCollector frames;
  finishes_within(std::chrono::seconds(60), [&] {
    auto client = [&](int seed) {
      for (int round = 0; round < 100; ++round) {
        int rw = (round + seed) % 2 == 0 ? 64 : 32, rh = rw * 3 / 4, rfps = 30;
        // As 7 leaves 3 when divided by 4, seed 0 repeats start, stop, resize, start and seed 1
        // repeats start, start, stop, resize. The results are ignored here, since they depend on
        // what the other thread has just done.
        switch ((round * 7 + seed) % 4) {
          case 0:
          case 1:
            noravex_start(handle, &FrameCollector::callback, &frames);
            break;
          case 2:
            noravex_resize(handle, &rw, &rh, &rfps);
            break;
          default:
            noravex_stop(handle);
        }
      }
    };
    std::thread first(client, 0), second(client, 1);
    first.join();
    second.join();
    // Still one working preview after all that.
    EXPECT_EQ(noravex_start(handle, &FrameCollector::callback, &frames), 0);
    // Frames from the mixed calls are already counted, so only an increase from here shows that
    // the last start works.
    const size_t before = frames.count();
    EXPECT_TRUE(htest::eventually([&] { return frames.count() >= before + 5; }));
    noravex_stop(handle);
    noravex_close(handle);
  });
  // Every pump thread has ended.
  EXPECT_TRUE(htest::eventually([&] { return thread_count() <= threads_before; }))
      << thread_count() << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace noravex_test
