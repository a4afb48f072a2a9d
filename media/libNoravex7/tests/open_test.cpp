// Opening a camera: the preview size chosen, the rotation for portrait sizes, the frame rate,
// and the failures that make the open fail.
#include <gtest/gtest.h>

#include "camera_fixture.h"

namespace noravex_test {
namespace {

constexpr const char* kTag = "Noravex7";

// One requested size and the outcome expected of it. The got_w and got_h pair is what noravex_open
// must write back through its size pointers, and rotation is the value looked for in the
// parameters.
struct SizeCase {
  const char* name;
  int camera;
  int want_w, want_h;
  const char* sizes;
  int got_w, got_h;
  int rotation;                   // 0: no "sensor-rot"
  const char* skipped = nullptr;  // the line of a listed size that is skipped
};

class SizeChoice : public CameraTest, public ::testing::WithParamInterface<SizeCase> {};

// Both cameras get the same list, so a case that names camera 1 differs from one on camera 0 only
// by the camera itself. That is how the portrait request 480x640 yields 270 on camera 1 and 90 on
// camera 0.
TEST_P(SizeChoice, ChoosesTheCheapestListedSize) {
  const SizeCase& c = GetParam();
  describe("cameras=2\ncamera.0.sizes=" + std::string(c.sizes) + "\ncamera.1.sizes=" + c.sizes +
           "\n");
  // These go in as the request and come back as the choice, so every check below uses the values
  // after the open.
  int w = c.want_w, h = c.want_h, fps = 30;
  void* handle = noravex_open(c.camera, "client", &w, &h, &fps);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(w, c.got_w);
  EXPECT_EQ(h, c.got_h);
  const std::string params = last_parameters(c.camera);
  EXPECT_NE(params.find("preview-size=" + std::to_string(w) + "x" + std::to_string(h)),
            std::string::npos)
      << params;
  // The log line names the chosen size, not the requested one: 480x640 kept as it is gives "set
  // sensor-rot 480*640".
  const std::string rotation = "set sensor-rot " + std::to_string(w) + "*" + std::to_string(h);
  if (c.rotation != 0) {
    EXPECT_NE(params.find("sensor-rot=" + std::to_string(c.rotation) + ";sensor-orient=1"),
              std::string::npos)
        << params;
    EXPECT_TRUE(htest::has_record(log(), 4, kTag, rotation));
  } else {
    // An unrotated open must leave out both the parameter and its log line. Finding either one
    // alone is a failure too.
    EXPECT_EQ(params.find("sensor-rot"), std::string::npos) << params;
    EXPECT_FALSE(htest::has_record(log(), 4, kTag, rotation));
  }
  if (c.skipped != nullptr) {
    EXPECT_TRUE(htest::has_record(log(), 6, kTag, c.skipped)) << c.skipped;
  }
  noravex_close(handle);
}

// Asking 352x288 yields 320x240: it is 32 and 48 short, and even doubled, 64 and 96, that is
// nearer than the 288 and 192 by which 640x480 exceeds it. Asking 480x640 where only landscape
// sizes are listed yields 640x480 with no rotation, so the chosen size decides the rotation. The
// product 65535 * 65535 is 4294836225, more than a signed 32-bit int holds. With no usable size
// listed the request is kept. Where two sizes are skipped, the case checks the line of the second.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SizeChoice,
    ::testing::Values(
        SizeCase{"ExactListed", 0, 640, 480, "1280x720,640x480,320x240", 640, 480, 0},
        SizeCase{"SmallerCostsDouble", 0, 352, 288, "320x240,640x480", 320, 240, 0},
        SizeCase{"NoneListedPortraitFront", 1, 480, 640, "", 480, 640, 270},
        SizeCase{"NoneListedPortraitBack", 0, 480, 640, "", 480, 640, 90},
        SizeCase{"PortraitOnLandscapeOnly", 1, 480, 640, "1280x720,640x480,320x240", 640, 480, 0},
        SizeCase{"LargeSidesDoNotOverflow", 0, 65535, 65535, "320x240,65535x1", 65535, 1, 0},
        // Listed sizes with a side outside 1..65535 are never chosen.
        SizeCase{"ListedZeroSkipped", 0, 1, 1, "0x0,640x480", 640, 480, 0,
                 "configure: listed size 0*0 skipped"},
        SizeCase{"ListedZeroWidthSkipped", 0, 320, 240, "0x240,640x480", 640, 480, 0,
                 "configure: listed size 0*240 skipped"},
        SizeCase{"ListedZeroHeightSkipped", 0, 320, 240, "320x0,640x480", 640, 480, 0,
                 "configure: listed size 320*0 skipped"},
        SizeCase{"OnlyZeroSidesListedKeepsTheRequest", 0, 320, 240, "0x240,320x0", 320, 240, 0,
                 "configure: listed size 320*0 skipped"},
        SizeCase{"ListedNegativeSkipped", 0, 0, 0, "-1x-1,320x240", 320, 240, 0,
                 "configure: listed size -1*-1 skipped"},
        SizeCase{"ListedJustOutOfRangeSkipped", 0, 65535, 240, "65536x240,320x240", 320, 240, 0,
                 "configure: listed size 65536*240 skipped"},
        SizeCase{"OnlyHugeListedKeepsTheRequest", 0, 640, 480, "2147483647x2147483647", 640, 480, 0,
                 "configure: listed size 2147483647*2147483647 skipped"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rate asked for and the rate noravex_open must write back. With ranges_listed false the
// description has no fps-range line at all, which leads to the other way of setting the rate.
struct FpsCase {
  const char* name;
  int want;
  bool ranges_listed;
  int got;
  const char* parameter;  // what the parameters end with
};

class FrameRate : public CameraTest, public ::testing::WithParamInterface<FpsCase> {};

TEST_P(FrameRate, FifteenOrThirty) {
  const FpsCase& c = GetParam();
  // The range bounds are in thousandths of a frame per second, so 15000 is the upper bound for 15
  // and 30000 the one for 30.
  describe(std::string("cameras=1\ncamera.0.sizes=320x240\n") +
           (c.ranges_listed ? "camera.0.fps-range=(5000,15000),(5000,30000)\n" : ""));
  int w = 320, h = 240, fps = c.want;
  void* handle = noravex_open(0, "client", &w, &h, &fps);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(fps, c.got);
  EXPECT_NE(last_parameters(0).find(c.parameter), std::string::npos) << last_parameters(0);
  const auto records = log();
  if (c.ranges_listed) {
    EXPECT_TRUE(
        htest::has_record(records, 4, kTag, "setCameraFPS, supported = (5000,15000),(5000,30000)"));
    // The upper bound logged is the resulting rate times 1000, not the requested one: asking for
    // 16 must log "5000 -> 30000".
    EXPECT_TRUE(htest::has_record(
        records, 4, kTag, "setCameraFPS, fps range 5000 -> " + std::to_string(c.got * 1000)));
  } else {
    // Without a listed range the rate goes into preview-frame-rate instead, and the log must show
    // both the missing list and the fallback.
    EXPECT_TRUE(htest::has_record(records, 4, kTag, "setCameraFPS, supported = (null)"));
    EXPECT_TRUE(htest::has_record(records, 6, kTag,
                                  "setCameraFPS, no supported range, setPreviewFrameRate"));
  }
  noravex_close(handle);
}

// The request 16 shows that a rate just above 15 becomes 30 rather than falling back to 15. The
// last case shows that 15 is kept even when the camera lists nothing.
INSTANTIATE_TEST_SUITE_P(
    Rates, FrameRate,
    ::testing::Values(FpsCase{"Fifteen", 15, true, 15, "preview-fps-range=5000,15000"},
                      FpsCase{"SixteenGivesThirty", 16, true, 30, "preview-fps-range=5000,30000"},
                      FpsCase{"NoRangeListed", 15, false, 15, "preview-frame-rate=15"}),
    [](const auto& info) { return std::string(info.param.name); });

// A description and request that must make the open fail, with the priority and text of the log
// record that tells why.
struct FailCase {
  const char* name;
  const char* conf;
  int camera;
  int w, h;
  int prio;
  const char* line;
  bool disconnected;  // the journal ends with the camera's disconnect
};

class OpenFails : public CameraTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(OpenFails, ReturnsNoHandleAndLogs) {
  const FailCase& c = GetParam();
  describe(c.conf);
  int w = c.w, h = c.h, fps = 30;
  // An EXPECT, so that the log and the journal are still checked when a handle comes back.
  EXPECT_EQ(noravex_open(c.camera, "client", &w, &h, &fps), nullptr);
  EXPECT_TRUE(htest::has_record(log(), c.prio, kTag, c.line)) << c.line;
  const auto lines = journal();
  // A camera that was connected before the failure must be let go as the last thing done to it.
  // When disconnected is false the journal is not examined.
  if (c.disconnected) {
    // Calling back() on an empty vector is undefined, so an empty journal has to end the test
    // here.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "disconnect " + std::to_string(c.camera));
  }
}

// The two connect failures never hold a camera, so they expect no disconnect; the later failures
// do. The size cases list no sizes, so the request itself is what gets checked: 65536 is one past
// the largest side allowed, and -1 lies below the smallest.
INSTANTIATE_TEST_SUITE_P(
    Failures, OpenFails,
    ::testing::Values(FailCase{"FormatJpeg", "cameras=1\ncamera.0.format=jpeg\n", 0, 320, 240, 4,
                               "get format failed: jpeg, 434", true},
                      FailCase{"Status", "cameras=1\ncamera.0.status=5\n", 0, 320, 240, 4,
                               "Camera::getStatus failed: 5, 313", true},
                      FailCase{"NoSuchCamera", "cameras=1\n", 7, 320, 240, 4,
                               "Camera::connect failed: 7, 306", false},
                      FailCase{"Unavailable", "cameras=1\ncamera.0.connect=0\n", 0, 320, 240, 4,
                               "Camera::connect failed: 0, 306", false},
                      FailCase{"TargetRefused", "cameras=1\ncamera.0.target-error=-19\n", 0, 320,
                               240, 4, "Camera::setPreviewTarget failed: -19, 446", true},
                      FailCase{"SizeOutOfRange", "cameras=1\n", 0, 65536, 240, 6,
                               "configure: size 65536*240 out of range", true},
                      FailCase{"NegativeSize", "cameras=1\n", 0, 320, -1, 6,
                               "configure: size 320*-1 out of range", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Facing 1 counts as front and 0 as back. With two front cameras the lower index wins, and a
// facing that no camera has gives -1. The second description replaces the first between calls, so
// the answers must follow the current file.
TEST_F(CameraTest, CamerasFoundByFacing) {
  describe("cameras=2\ncamera.0.facing=0\ncamera.1.facing=1\n");
  EXPECT_EQ(noravex_front_camera_idx(), 1);
  EXPECT_EQ(noravex_back_camera_idx(), 0);
  describe("cameras=2\ncamera.0.facing=1\ncamera.1.facing=1\n");
  EXPECT_EQ(noravex_front_camera_idx(), 0);
  EXPECT_EQ(noravex_back_camera_idx(), -1);
}

}  // namespace
}  // namespace noravex_test
