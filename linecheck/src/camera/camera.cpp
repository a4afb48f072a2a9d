// The camera tests: the camera library loaded by name, its preview started at the size below
// the title bar, the operator's decision, and for the back camera the flash worker during the
// preview.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "camera/camera.h"
#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/thread_start.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "platform/handset_root.h"
#include "platform/properties.h"

namespace linecheck {

// Runs the four camera tests through one path, camera_case, differing in camera id, texts and
// result item. The global camera carries the loaded library, its entry points, the pixel size and
// the rotation buffer between the steps here and the frame callback, which the library calls
// during the preview. camera_test_init must come first, since it sets the pixel size the buffer is
// allocated by; the preview loop then pairs init with deinit for each pass and calls close once at
// the end. The library is unloaded last, after the buffer is freed.
camera_state camera;

namespace {

// The fixed parts of the path take 25 characters, leaving 34 for the platform name. With 35,
// snprintf returns 60, which camera_test_init rejects instead of loading a truncated name.
constexpr size_t kLibraryPathSize = 60;  // at most 59 characters

void show_failure(const char* text) {
  ui_set_color(CL_RED);
  ui_show_text(3, 0, text);
  gr_flip();
  platform::sleep(1);
}

// A platform name that keeps the library inside the library folder.
bool plain_name(const char* value) {
  return std::strchr(value, '/') == nullptr && std::strstr(value, "..") == nullptr;
}

// Looks an entry point up for `caller`, which the log line names.
template <typename Fn>
bool look_up(const char* caller, Fn& entry, const char* name) {
  entry = reinterpret_cast<Fn>(dlsym(camera.library, name));
  if (entry != nullptr) return true;
  factory_log("%s: can't find %s in the camera lib\n", caller, name);
  return false;
}

// The entry points are cleared with the handle, as they would point into unloaded code. With no
// library loaded this is harmless, so camera_case calls it after a failed init as well.
void close_library() {
  if (camera.library != nullptr) dlclose(camera.library);
  camera.library = nullptr;
  camera.init = nullptr;
  camera.deinit = nullptr;
  camera.close = nullptr;
}

// The four camera tests: page, library, preview, result.
int camera_case(const char* name, int camera_id, const char* enter_format, const char* title,
                int item) {
  camera.camera_id = camera_id;
  camera.drop_logged = false;
  factory_log(enter_format, name, camera_id);
  ui_clear_screen();
  ui_show_title(title);
  int result = RL_FAIL;
  if (camera_test_init() != 0) {
    factory_log("%s: camera test fail\n", name);
  } else {
    // Allocated only after a successful init, because the size depends on camera.pixel_bytes set
    // there.
    camera_buffer_alloc();
    result = test_camera_start();
    camera_buffer_free();
  }
  close_library();
  save_result(item, result);
  // The flash works during the back camera's preview, so the operator's one decision is saved for
  // both items.
  if (camera_id == 0 && is_item_supported(ITEM_FLASH)) save_result(ITEM_FLASH, result);
  return result;
}

}  // namespace

int camera_test_init() {
  camera.frame_count = 0;
  const gr_surface* surface = gr_get_draw_surface();
  // Anything but a 2-byte surface, including no surface, is handled as 4 bytes per pixel.
  camera.pixel_bytes = surface != nullptr && surface->pixel_bytes == 2 ? 2 : 4;
  char board[PROPERTY_VALUE_MAX];
  property_get("ro.board.platform", board, "");
  char path[kLibraryPathSize];
  const int length = std::snprintf(path, sizeof(path), "%scamera.%s.so", "/system/lib/hw/", board);
  FLOG("%s: camera lib:%s\n", path);
  const bool fits = length > 0 && static_cast<size_t>(length) < sizeof(path);
  camera.library =
      fits && plain_name(board) ? dlopen(platform::handset_path(path).c_str(), RTLD_NOW) : nullptr;
  if (camera.library == nullptr) {
    FLOG("%s: lib dlopen fail\n");
    show_failure("动态库加载失败");
    return -1;
  }
  // The lookups stop at the first missing name, so only that one is logged. The library stays open
  // here, and camera_case closes it.
  if (!look_up(__func__, camera.init, "eng_tst_camera_init") ||
      !look_up(__func__, camera.deinit, "eng_tst_camera_deinit") ||
      !look_up(__func__, camera.close, "eng_test_camera_close")) {
    show_failure("动态库中未找到测试接口");
    return -ENOENT;
  }
  return 0;
}

void camera_buffer_alloc() {
  camera_buffer_free();
  // Negative sizes are raised to 0 before the conversion, which would otherwise turn them into
  // huge counts. A 720 × 1280 screen gives 921600 pixels, or 3686400 bytes at 4 bytes each.
  const size_t pixels = static_cast<size_t>(std::max(gr_fb_width(), 0)) *
                        static_cast<size_t>(std::max(gr_fb_height(), 0));
  camera.rotation_buffer =
      std::make_unique_for_overwrite<unsigned char[]>(pixels * camera.pixel_bytes);
  camera.rotation_pixels = pixels;
}

void camera_buffer_free() {
  camera.rotation_buffer.reset();
  // With 0 pixels frame_fits refuses any frame, so the callback does not draw into a missing
  // buffer.
  camera.rotation_pixels = 0;
}

int test_camera_start() {
  const int width = gr_fb_width();
  const int height = gr_fb_height() - title_height;
  FLOG("%s: camera id:%d, preview size:(%d,%d)\n", camera.camera_id, width, height);
  int result = RL_FAIL;
  while (true) {
    // Opened again on each pass, as deinit below ends the previous one. A failed init skips deinit
    // and goes straight to close.
    if (camera.init(camera.camera_id, width, height, camera.pixel_bytes, camera_draw_cb) != 0) {
      FLOG("%s: fail to call eng_test_camera_init\n");
      show_failure("预览失败");
      result = RL_FAIL;
      break;
    }
    std::thread flash;
    if (camera.camera_id == 0) {
      FLOG("%s: open flash success.\n");
      if (is_item_supported(ITEM_FLASH)) {
        // Set before the thread starts, or the worker could read 0 and end without lighting
        // anything.
        flash_flag = 1;
        // The preview goes on without the flash when its worker cannot start (logged).
        if (!start_thread(flash, flash_thread, __func__, "flash_thread")) flash_flag = 0;
      }
    }
    const int key = ui_handle_button("成功", "拍照", "失败");
    camera.deinit();
    // Joinable only when the worker really started. Clearing the flag must precede the join,
    // because the worker loops for as long as it is 1.
    if (flash.joinable()) {
      flash_flag = 0;
      flash.join();
      // The worker may end on a step that left the flash on.
      flash_off();
    }
    // The capture button does not end the test: after a second the preview, and for the back
    // camera the flash, starts again until another key decides.
    if (key == RL_NEXT_PAGE) {
      FLOG("%s: switch to capture\n");
      platform::sleep(1);
      continue;
    }
    result = key == RL_PASS ? RL_PASS : RL_FAIL;
    break;
  }
  camera.close();
  return result;
}

int test_bcamera_start() {
  return camera_case(__func__, 0, "%s: enter back camera test, cameraID= %d\n", "- 后置摄像头",
                     ITEM_BCAMERA);
}

// Id 1 makes camera_draw_cb turn the frame by 90 degrees and mirror it; id 3 is turned the same
// way but not mirrored, and ids 0 and 2 are turned by 270.
int test_fcamera_start() {
  return camera_case(__func__, 1, "%s: enter front camera test, cameraID= %d\n",
                     "- 前置摄像头", ITEM_FCAMERA);
}

int test_acamera_start() {
  return camera_case(__func__, 2, "%s: enter rear auxiliary camera test, cameraID= %d\n",
                     "- 后置辅摄像头", ITEM_ACAMERA);
}

int test_facamera_start() {
  return camera_case(__func__, 3, "%s: enter front auxiliary camera test, cameraID= %d\n",
                     "- 前置辅摄像头", ITEM_FACAMERA);
}

}  // namespace linecheck
