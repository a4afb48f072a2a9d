// The camera and flashlight tests: the camera library's factory test entry points loaded by
// name, preview frames rotated (and for the front camera mirrored) straight into the draw
// surface, and the flash driven through its test nodes by a worker thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/hw/camera_test.h"

namespace linecheck {

// The camera tests' state, reset by each test at its start.
struct camera_state {
  int camera_id = 0;  // 0 back, 1 front, 2 rear auxiliary, 3 front auxiliary
  void* library = nullptr;
  eng_tst_camera_init_fn init = nullptr;
  eng_tst_camera_deinit_fn deinit = nullptr;
  eng_test_camera_close_fn close = nullptr;
  int pixel_bytes = 4;  // of the draw surface: 2 or 4
  int frame_count = 0;
  // One screen of pixels, for the rotated frame; allocated for the length of a test.
  std::unique_ptr<unsigned char[]> rotation_buffer;
  size_t rotation_pixels = 0;
  bool drop_logged = false;  // a dropped frame is logged once per test
};
extern camera_state camera;

// While 1 the flash worker keeps running.
extern std::atomic<uint8_t> flash_flag;

// Loads "/system/lib/hw/camera.<ro.board.platform>.so" and its three entry points: 0, -ENOENT
// (an entry point is missing; the library stays loaded) or -1 (not loaded).
int camera_test_init();
// The preview loop: 1 pass or 2 fail.
int test_camera_start();
// The frame callback: draws the frame, rotated for the camera, below the title bar; returns 0.
int camera_draw_cb(int width, int height, void* data);
// Allocates the rotation buffer for one screen of the draw surface (freeing an earlier one);
// frees it.
void camera_buffer_alloc();
void camera_buffer_free();

// Rotates width × height pixels of camera.pixel_bytes from src into dst by 90, 180 or 270
// degrees (any other angle copies); 90 and 270 swap *width and *height. dst and src must not
// overlap.
void pic_rotate(unsigned char* dst, const unsigned char* src, int* width, int* height,
                int degrees);
// Mirrors each row of the image in place.
void pic_mirror(unsigned char* image, int width, int height);

// The flash worker: blinks (item 8's value 1) or keeps the flash on (2) while flash_flag is 1.
void flash_thread();
// The flash's off command (the fallback node when the first is missing).
void flash_off();

}  // namespace linecheck
