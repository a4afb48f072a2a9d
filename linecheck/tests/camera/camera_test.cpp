// The camera tests against the fake camera library, its socket peer playing the camera, on the
// fb0 stand-in with a key device.
#include "camera/camera.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/families.h"
#include "core/registry.h"
#include "core/ui.h"
#include "fake_module.h"
#include "flash_nodes.h"
#include "htest/display.h"
#include "htest/socket_peer.h"
#include "page_test.h"

namespace linecheck {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSeed = 0x404040;

// The colour a fake frame's pixel shows: bytes 0, 1, 2 of seed + (r << 16) + c.
htest::Rgb frame_pixel(int r, int c) {
  const uint32_t value = kSeed + (static_cast<uint32_t>(r) << 16) + static_cast<uint32_t>(c);
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16)};
}

// The camera's socket in the root, its folder made.
std::string camera_socket(const htest::HandsetRoot& root) {
  root.make_dir("/dev/socket");
  return root.path("/dev/socket/hal-camera");
}

class CameraTests : public linecheck_test::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    case_entries[ITEM_FLASH].supported = 0;
    root.set_property("ro.board.platform", "fake");
    install_library("camera.fake.so", "/system/lib/hw/camera.fake.so");
  }
  void TearDown() override {
    // A case still waiting (after a failed expectation) gets a fail key and a hung-up camera.
    for (int i = 0; running_.valid() && i < 100; ++i) {
      if (running_.wait_for(0ms) == std::future_status::ready) break;
      keys.key(KEY_POWER, 1);
      peer.hang_up();
      std::this_thread::sleep_for(50ms);
    }
    PageTest::TearDown();
  }

  void install_library(const char* fake, const std::string& device_path) {
    linecheck_test::install_fake(root, fake, device_path);
  }
  void start(int (*test)()) { running_ = std::async(std::launch::async, test); }
  int code() { return running_.get(); }
  // The next call from the library must be `call`; the camera answers it.
  void answer(const std::string& call, int reply) {
    ASSERT_EQ(peer.read_message(), call);
    peer.send(std::to_string(reply));
  }
  std::string init_call(int id) const {
    return "init " + std::to_string(id) + " 720 " + std::to_string(1280 - title_height) + " 4";
  }
  // Starts the preview of `id` and waits for the operator's wait.
  void preview_running(int id, size_t wait = 1) {
    if (peer.connection() < 0) {
      ASSERT_TRUE(peer.accept());
    }
    answer(init_call(id), 0);
    ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key", wait));
  }
  void frame(int width, int height, uint32_t seed, int number) {
    peer.send("cb frame " + std::to_string(width) + " " + std::to_string(height) + " " +
              std::to_string(seed));
    EXPECT_EQ(peer.read_message(), "drawn " + std::to_string(number) + " 0");
  }

  htest::SocketPeer peer{camera_socket(root), SOCK_SEQPACKET};
  std::future<int> running_;
};

struct PreviewCase {
  int (*test)();
  int id;
  int item;
  // The frame's (row, column) shown at (x, y) of the picture below the title bar.
  std::function<std::pair<int, int>(int x, int y, int w, int h)> source;
};

TEST_F(CameraTests, EachCameraShowsItsFramesTurnedBelowTheTitleBar) {
  const PreviewCase cases[] = {
      {test_bcamera_start, 0, ITEM_BCAMERA,
       [](int x, int y, int, int h) { return std::pair(h - 1 - x, y); }},
      {test_fcamera_start, 1, ITEM_FCAMERA,
       [](int x, int y, int w, int h) { return std::pair(h - 1 - x, w - 1 - y); }},
      {test_acamera_start, 2, ITEM_ACAMERA,
       [](int x, int y, int, int h) { return std::pair(h - 1 - x, y); }},
      {test_facamera_start, 3, ITEM_FACAMERA,
       [](int x, int y, int w, int) { return std::pair(x, w - 1 - y); }},
  };
  const int w = 10, h = 7;  // the frame; the picture is h wide and w high
  for (const PreviewCase& camera_case : cases) {
    SCOPED_TRACE(camera_case.id);
    start(camera_case.test);
    preview_running(camera_case.id);
    const htest::Image before = display.shown_fb0();
    frame(w, h, kSeed, 1);
    const htest::Image shown = display.shown_fb0();
    const int top = title_height;
    size_t wrong = 0;
    for (int y = 0; y < shown.height; ++y) {
      for (int x = 0; x < shown.width; ++x) {
        const bool inside = x < h && y >= top && y < top + w;
        htest::Rgb expected = before.at(x, y);
        if (inside) {
          const auto [r, c] = camera_case.source(x, y - top, w, h);
          expected = frame_pixel(r, c);
        }
        if (shown.at(x, y) != expected) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u);
    keys.key(KEY_VOLUMEDOWN, 1);
    answer("deinit", 0);
    answer("close", 0);
    EXPECT_EQ(code(), 1);
    EXPECT_EQ(result(camera_case.item), 1);
    EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "camera_draw_cb: fram size=(10, 7)"));
    peer.hang_up();
    log.clear();
  }
  EXPECT_EQ(result(ITEM_FLASH), 0);  // the flash is not configured
}

TEST_F(CameraTests, ALibraryWithoutTheStopEntryPointFailsBeforeAnyCall) {
  install_library("camera.fake-nodeinit.so", "/system/lib/hw/camera.fake.so");
  EXPECT_EQ(test_fcamera_start(), 2);
  EXPECT_EQ(result(ITEM_FCAMERA), 2);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "camera_test_init: can't find eng_tst_camera_deinit in the camera lib"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_fcamera_start: camera test fail"));
  EXPECT_TRUE(rows_show({{3, CL_RED, "动态库中未找到测试接口"}}));
  EXPECT_FALSE(peer.accept(100ms));
}

TEST_F(CameraTests, APreviewThatDoesNotStartFailsAndReleasesTheCamera) {
  start(test_acamera_start);
  ASSERT_TRUE(peer.accept());
  answer(init_call(2), -1);
  answer("close", 0);
  EXPECT_EQ(code(), 2);
  EXPECT_EQ(result(ITEM_ACAMERA), 2);
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "test_camera_start: fail to call eng_test_camera_init"));
  EXPECT_TRUE(rows_show({{3, CL_RED, "预览失败"}}));
}

TEST_F(CameraTests, APlatformNameOutsideTheLibraryFolderLoadsNothing) {
  const std::string folder = "/system/lib/hw/camera.";
  const std::string too_long(60 - folder.size() - 3, 'f');  // a handset path of 60 characters
  for (const std::string& board : {std::string("../x"), std::string("a/b"), too_long}) {
    SCOPED_TRACE(board);
    // A library waits wherever the name leads, and where its first 59 characters lead.
    const std::string path = folder + board + ".so";
    for (const std::string& at : {path, path.substr(0, 59)}) {
      install_library("camera.fake.so", at);
    }
    root.set_property("ro.board.platform", board);
    EXPECT_EQ(test_bcamera_start(), 2);
    EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "camera_test_init: lib dlopen fail"));
    EXPECT_FALSE(peer.accept(50ms));
    log.clear();
  }
  EXPECT_EQ(result(ITEM_BCAMERA), 2);

  // The bound is the handset path's: a name that makes it 59 characters loads.
  const std::string longest(59 - folder.size() - 3, 'f');
  install_library("camera.fake.so", folder + longest + ".so");
  root.set_property("ro.board.platform", longest);
  start(test_acamera_start);
  ASSERT_TRUE(peer.accept());
  answer(init_call(2), -1);
  answer("close", 0);
  EXPECT_EQ(code(), 2);
}

TEST_F(CameraTests, NextRestartsThePreviewAndItsSteadyFlashAndVolumeUpFails) {
  case_entries[ITEM_FLASH].supported = 2;
  root.write_file(linecheck_test::kFlashNode, "");
  const auto flash = linecheck_test::flash_commands(root);
  start(test_bcamera_start);
  preview_running(0);
  ASSERT_TRUE(wait_for("flash_thread: always light on"));
  ASSERT_TRUE(linecheck_test::wait_for_shell(root, 1));  // the flash is on
  keys.key(KEY_VIR_NEXT_PAGE, 1);
  answer("deinit", 0);
  preview_running(0, 2);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_camera_start: switch to capture"));
  EXPECT_TRUE(wait_for("flash_thread: flash thread begin...", 2));
  keys.key(KEY_VOLUMEUP, 1);
  answer("deinit", 0);
  answer("close", 0);
  EXPECT_EQ(code(), 2);
  EXPECT_EQ(result(ITEM_BCAMERA), 2);
  EXPECT_EQ(result(ITEM_FLASH), 2);
  // On while the previews ran; off after each.
  const auto shell = root.records("shell");
  ASSERT_FALSE(shell.empty());
  EXPECT_EQ(shell.back(), flash.off);
  EXPECT_EQ(std::count(shell.begin(), shell.end(), flash.off), 2);
  EXPECT_EQ(shell.front(), flash.on);
  EXPECT_EQ(root.read_file(linecheck_test::kFlashNode), "0x31\n");
}

TEST_F(CameraTests, FramesWithoutPixelsOrBeyondTheScreenAreDroppedOnce) {
  start(test_bcamera_start);
  preview_running(0);
  const htest::Image before = display.shown_fb0();
  frame(0, 0, 1, 1);
  frame(721, 1280, 1, 2);  // one column more than the screen holds
  frame(-2, 4, 1, 3);
  EXPECT_EQ(display.shown_fb0().rgb, before.rgb);
  const auto records = log.records();
  size_t dropped = 0;
  for (const auto& record : records) {
    if (record.text.starts_with("camera_draw_cb: frame (") && record.prio == htest::kError)
      ++dropped;
  }
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(camera.frame_count, 0);

  // Frames that fit the buffer are cut at the bottom and the right of the screen.
  const int top = title_height;
  frame(2000, 300, kSeed, 4);  // 300 wide, 2000 high
  EXPECT_EQ(display.shown_fb0().at(0, 1279), frame_pixel(299, 1279 - top));
  frame(100, 5000, kSeed, 5);  // 5000 wide, 100 high
  const htest::Image shown = display.shown_fb0();
  EXPECT_EQ(shown.at(719, top), frame_pixel(5000 - 1 - 719, 0));
  EXPECT_EQ(shown.at(719, top + 99), frame_pixel(5000 - 1 - 719, 99));
  EXPECT_EQ(camera.frame_count, 2);
  keys.key(KEY_VOLUMEDOWN, 1);
  answer("deinit", 0);
  answer("close", 0);
  EXPECT_EQ(code(), 1);
}

}  // namespace
}  // namespace linecheck
