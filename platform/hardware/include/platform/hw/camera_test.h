// The factory test entry points of the camera library "camera.<ro.board.platform>.so", which a
// test program loads by name and looks up by these names.
#pragma once

extern "C" {

// Called on the library's own thread for every preview frame: width × height pixels, rows one
// after another, of the size the preview was started with. Returns 0.
typedef int (*camera_frame_callback)(int width, int height, void* data);

// Starts the preview of a camera (0 back, 1 front, 2 rear auxiliary, 3 front auxiliary) at the
// given size and pixel size (2 or 4 bytes); 0 on success.
typedef int (*eng_tst_camera_init_fn)(int camera_id, int width, int height, int pixel_bytes,
                                      camera_frame_callback on_frame);
// Stops the preview: no frame callback runs once it has returned.
typedef int (*eng_tst_camera_deinit_fn)();
// Releases the camera.
typedef int (*eng_test_camera_close_fn)();

int eng_tst_camera_init(int camera_id, int width, int height, int pixel_bytes,
                        camera_frame_callback on_frame);
int eng_tst_camera_deinit();
int eng_test_camera_close();
}
