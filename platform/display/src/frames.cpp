/*
 * Saves shown frames as numbered PNG files, but only while "/.platform/frames" is a folder below
 * the handset root. write_frame checks the size and asks keeping_frames, takes the next number and
 * hands the pixels to write_png, which drops the fourth byte of each pixel. The folder is looked
 * up on each call, so keeping can start or stop while the process runs.
 */
#include <png.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/handset_root.h"

namespace platform {

namespace {

// Advances only once a frame has passed the checks in write_frame, so skipped frames use no
// number; the first file is 000001.png.
std::atomic<unsigned> frames_written{0};

// Writes the frame; a failure leaves a partial file, as a full disk would.
void write_png(const std::string& path, const uint8_t* pixels, int width, int height,
               size_t row_bytes) {
  FILE* out = std::fopen(path.c_str(), "wbe");
  if (out == nullptr) return;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  // libpng reports an error by jumping back here; row is built before this point, so it outlives
  // the jump and is freed as usual.
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, out);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
      const uint8_t* src = pixels + static_cast<size_t>(y) * row_bytes;
      for (int x = 0; x < width; ++x) {
        row[3 * x] = src[4 * x];
        row[3 * x + 1] = src[4 * x + 1];
        row[3 * x + 2] = src[4 * x + 2];
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, info);
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(out);
}

}  // namespace

bool keeping_frames() {
  if (handset_root().empty()) return false;
  struct stat st {};
  return stat(handset_path("/.platform/frames").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void write_frame(const uint8_t* pixels, int width, int height, size_t row_bytes) {
  if (width <= 0 || height <= 0 || !keeping_frames()) return;
  const std::string dir = handset_path("/.platform/frames");
  char name[32];
  std::snprintf(name, sizeof(name), "/%06u.png", ++frames_written);
  write_png(dir + name, pixels, width, height, row_bytes);
}

}  // namespace platform
