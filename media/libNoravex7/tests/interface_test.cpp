// The library as a client loads it: the seven C functions and nothing else exported; a null
// handle.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "camera_fixture.h"

namespace noravex_test {
namespace {

TEST(Library, ExportsTheCInterfaceOnly) {
  void* lib = dlopen(NORAVEX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"noravex_open", "noravex_start", "noravex_stop", "noravex_close", "noravex_resize",
        "noravex_front_camera_idx", "noravex_back_camera_idx"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  // A lookup through the handle also searches the libraries it depends on, so the log function
  // that the driver calls must not be visible there either.
  EXPECT_EQ(dlsym(lib, "__android_log_print"), nullptr);
  dlclose(lib);
}

// Each function returns on null before it reaches a camera or writes a log line, so journal and
// log stay empty and resize leaves the width alone.
TEST_F(CameraTest, NullHandleStartsNothing) {
  describe("cameras=1\n");
  FrameCollector frames;
  EXPECT_EQ(noravex_start(nullptr, &FrameCollector::callback, &frames), -1);
  int w = 320, h = 240, fps = 30;
  noravex_resize(nullptr, &w, &h, &fps);
  noravex_stop(nullptr);
  noravex_close(nullptr);
  EXPECT_EQ(w, 320);
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(log().empty());
}

// The driver logs the -38 that startPreview returns; noravex_start then logs its own two lines and
// clears the callback. The handle outlives the failed start and still has to be closed.
TEST_F(CameraTest, StartFailureClearsTheCallback) {
  describe("cameras=1\ncamera.0.start-error=-38\n");
  int w = 320, h = 240, fps = 30;
  void* handle = noravex_open(0, "client", &w, &h, &fps);
  ASSERT_NE(handle, nullptr);
  FrameCollector frames;
  EXPECT_EQ(noravex_start(handle, &FrameCollector::callback, &frames), -1);
  const auto records = log();
  EXPECT_TRUE(htest::has_record(records, 4, "Noravex7", "startCapture failed: -38, 485"));
  EXPECT_TRUE(htest::has_record(records, 6, "Noravex7", "startCapture, startCameraCapture failed"));
  EXPECT_TRUE(htest::has_record(records, 4, "Noravex7", "noravex_start failed"));
  noravex_close(handle);
  EXPECT_EQ(frames.count(), 0u);
}

TEST_F(CameraTest, JournalOfAnOpenStartStopClose) {
  describe("cameras=1\ncamera.0.sizes=320x240\ncamera.0.format=yuv420sp\n");
  int w = 320, h = 240, fps = 30;
  void* handle = noravex_open(0, "video-call", &w, &h, &fps);
  ASSERT_NE(handle, nullptr);
  FrameCollector frames;
  ASSERT_EQ(noravex_start(handle, &FrameCollector::callback, &frames), 0);
  noravex_stop(handle);
  noravex_close(handle);
  const auto lines = journal();
  // Closing goes through release, which stops the preview once more, yet the journal is expected
  // to hold a single stopPreview line.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_TRUE(lines[0].starts_with("connect 0 video-call uid=")) << lines[0];
  EXPECT_EQ(lines[1], "status 0 0");
  // The description names no frame rate range, so configure takes its fallback and sets the plain
  // rate of 30.
  EXPECT_EQ(lines[2],
            "setParameters 0 preview-format=yuv420sp;preview-size-values=320x240;"
            "preview-size=320x240;preview-frame-rate=30");
  EXPECT_EQ(lines[3], "setPreviewTarget 0");
  // The 5 is the enable flag, 1, combined with the copy-out flag, 4.
  EXPECT_EQ(lines[4], "callbackFlags 0 5");
  EXPECT_EQ(lines[5], "startPreview 0");
  EXPECT_EQ(lines[6], "stopPreview 0");
  EXPECT_EQ(lines[7], "disconnect 0");
}

}  // namespace
}  // namespace noravex_test
