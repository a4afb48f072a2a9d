/* A video-call client of libNoravex7 for the demonstration: opens the back camera asking for
 * WIDTHxHEIGHT at FPS, previews for one second, and writes the first three frames it gets to
 * OUT_DIR/frame-N.raw. Prints the size chosen and one line per frame.
 *
 *   noravex7_demo_client OUT_DIR WIDTH HEIGHT FPS */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "noravex.h"

struct frames {
  pthread_mutex_t lock;
  const char* dir;
  int count;
};

static void on_frame(int w, int h, int kind, void* data, int size, void* user) {
  struct frames* f = user;
  pthread_mutex_lock(&f->lock);
  const int n = f->count++;
  pthread_mutex_unlock(&f->lock);
  printf("frame %2d: %dx%d, kind %d (%s), %d bytes\n", n, w, h, kind, kind == 2 ? "NV21" : "RGB565",
         size);
  if (n < 3) {
    char path[4096];
    snprintf(path, sizeof path, "%s/frame-%d.raw", f->dir, n);
    FILE* out = fopen(path, "wb");
    if (out != NULL) {
      fwrite(data, 1, (size_t)size, out);
      fclose(out);
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: noravex7_demo_client OUT_DIR WIDTH HEIGHT FPS\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  struct frames f = {PTHREAD_MUTEX_INITIALIZER, argv[1], 0};
  int w = atoi(argv[2]), h = atoi(argv[3]), fps = atoi(argv[4]);
  const int id = noravex_back_camera_idx();
  printf("back camera: %d; asking for %dx%d at %d fps\n", id, w, h, fps);
  void* cam = noravex_open(id, "demo", &w, &h, &fps);
  if (cam == NULL) {
    printf("noravex_open failed\n");
    return 1;
  }
  printf("chose %dx%d at %d fps\n", w, h, fps);
  if (noravex_start(cam, on_frame, &f) != 0) {
    printf("noravex_start failed\n");
    noravex_close(cam);
    return 1;
  }
  sleep(1);
  noravex_stop(cam);
  noravex_close(cam);
  printf("%d frames in one second\n", f.count);
  return f.count > 0 ? 0 : 1;
}
