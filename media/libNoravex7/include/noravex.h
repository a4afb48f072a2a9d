/* libNoravex7: opens a camera, chooses a preview size close to the one asked for, and delivers
 * each preview frame to a callback of the caller. */
#ifndef NORAVEX_H
#define NORAVEX_H

#ifdef __cplusplus
extern "C" {
#endif

/* start, stop and resize may be called from several threads at once, and from inside the frame
 * callback. Caller errors, which the library does not check: using a handle after noravex_close
 * (closing it twice, say), and null width, height or fps pointers. */

/* One preview frame: kind 1 is RGB565, kind 2 YUV 4:2:0 semi-planar (NV21). The bytes are
 * valid only during the call. */
typedef void (*FrameCallback)(int width, int height, int kind, void* data, int size, void* user);

/* Opens camera cameraId for the client; on success width, height and fps hold what was chosen.
 * Returns a handle, or 0. */
void* noravex_open(int cameraId, const char* clientName, int* width, int* height, int* fps);
/* Starts the preview with the callback: 0, or -1. While the preview runs it only takes the new
 * callback. */
int noravex_start(void* handle, FrameCallback callback, void* user);
/* Stops the preview; no callback runs once it has returned (unless it is called from one). */
void noravex_stop(void* handle);
/* Releases the camera and the handle. */
void noravex_close(void* handle);
/* Restarts the preview at another size and frame rate; width, height and fps are updated. */
void noravex_resize(void* handle, int* width, int* height, int* fps);
/* The first front (back) camera id, or -1. */
int noravex_front_camera_idx(void);
int noravex_back_camera_idx(void);

#ifdef __cplusplus
}
#endif

#endif /* NORAVEX_H */
