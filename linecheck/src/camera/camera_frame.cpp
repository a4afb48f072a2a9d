// The camera preview's frame path: rotation and mirroring of a frame into the rotation buffer,
// the copy below the title bar of the draw surface and the presentation, on the camera
// library's thread.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "camera/camera.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace linecheck {

namespace {

// Square tiles of the source: the rows of a tile stay in the cache while its columns are read.
constexpr size_t kTile = 16;

template <typename Pixel>
Pixel load(const unsigned char* image, size_t index) {
  Pixel value;
  std::memcpy(&value, image + index * sizeof(Pixel), sizeof(Pixel));
  return value;
}

template <typename Pixel>
void store(unsigned char* image, size_t index, Pixel value) {
  std::memcpy(image + index * sizeof(Pixel), &value, sizeof(Pixel));
}

// By 270: source row r, column c goes to row c, column h − 1 − r; by 90: to row w − 1 − c,
// column r. The result is h pixels wide. Rows [r_begin, r_end) × columns [c_begin, c_end) of
// the source, a pixel at a time.
template <typename Pixel, int kDegrees>
void rotate_pixels_of(unsigned char* dst, const unsigned char* src, size_t w, size_t h,
                      size_t r_begin, size_t r_end, size_t c_begin, size_t c_end) {
  for (size_t r0 = r_begin; r0 < r_end; r0 += kTile) {
    const size_t r1 = std::min(r_end, r0 + kTile);
    for (size_t c0 = c_begin; c0 < c_end; c0 += kTile) {
      const size_t c1 = std::min(c_end, c0 + kTile);
      for (size_t c = c0; c < c1; ++c) {
        const size_t out_row = kDegrees == 270 ? c : w - 1 - c;
        unsigned char* out = dst + out_row * h * sizeof(Pixel);
        for (size_t r = r0; r < r1; ++r) {
          const size_t out_column = kDegrees == 270 ? h - 1 - r : r;
          store<Pixel>(out, out_column, load<Pixel>(src, r * w + c));
        }
      }
    }
  }
}

// Four 4-byte pixels; the compiler maps it onto the target's vector registers.
using Quad = uint32_t __attribute__((vector_size(16)));

Quad load_quad(const unsigned char* at) {
  Quad quad;
  std::memcpy(&quad, at, sizeof(quad));
  return quad;
}

void store_quad(unsigned char* at, Quad quad) { std::memcpy(at, &quad, sizeof(quad)); }

// Block j of the result holds pixel j of each of x0 … x3, in that order. (The shuffle's indexes
// count through both operands; g++ and clang++ both know this form.)
void transpose(Quad x0, Quad x1, Quad x2, Quad x3, Quad out[4]) {
  const Quad low01 = __builtin_shufflevector(x0, x1, 0, 4, 1, 5);
  const Quad low23 = __builtin_shufflevector(x2, x3, 0, 4, 1, 5);
  const Quad high01 = __builtin_shufflevector(x0, x1, 2, 6, 3, 7);
  const Quad high23 = __builtin_shufflevector(x2, x3, 2, 6, 3, 7);
  out[0] = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
  out[1] = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
  out[2] = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
  out[3] = __builtin_shufflevector(high01, high23, 2, 3, 6, 7);
}

// Quarter turns of 4-byte pixels: 4 × 4 blocks turned in registers, tile by tile; the rows and
// columns past the last whole block a pixel at a time.
template <int kDegrees>
void rotate_quarter_quads(unsigned char* dst, const unsigned char* src, size_t w, size_t h) {
  const size_t h4 = h - h % 4;
  const size_t w4 = w - w % 4;
  const size_t row = w * 4;
  for (size_t r0 = 0; r0 < h4; r0 += kTile) {
    const size_t r1 = std::min(h4, r0 + kTile);
    for (size_t c0 = 0; c0 < w4; c0 += kTile) {
      const size_t c1 = std::min(w4, c0 + kTile);
      for (size_t r = r0; r < r1; r += 4) {
        for (size_t c = c0; c < c1; c += 4) {
          const unsigned char* in = src + r * row + c * 4;
          const Quad a0 = load_quad(in);
          const Quad a1 = load_quad(in + row);
          const Quad a2 = load_quad(in + 2 * row);
          const Quad a3 = load_quad(in + 3 * row);
          Quad out[4];
          if (kDegrees == 270) {
            // Result row c + j, from column h − 4 − r: source rows r + 3 … r.
            transpose(a3, a2, a1, a0, out);
            for (size_t j = 0; j < 4; ++j) {
              store_quad(dst + ((c + j) * h + h - 4 - r) * 4, out[j]);
            }
          } else {
            // Result row w − 1 − c − j, from column r: source rows r … r + 3.
            transpose(a0, a1, a2, a3, out);
            for (size_t j = 0; j < 4; ++j) store_quad(dst + ((w - 1 - c - j) * h + r) * 4, out[j]);
          }
        }
      }
    }
  }
  rotate_pixels_of<uint32_t, kDegrees>(dst, src, w, h, 0, h4, w4, w);
  rotate_pixels_of<uint32_t, kDegrees>(dst, src, w, h, h4, h, 0, w);
}

template <typename Pixel, int kDegrees>
void rotate_quarter(unsigned char* dst, const unsigned char* src, size_t w, size_t h) {
  if constexpr (sizeof(Pixel) == 4) {
    rotate_quarter_quads<kDegrees>(dst, src, w, h);
  } else {
    rotate_pixels_of<Pixel, kDegrees>(dst, src, w, h, 0, h, 0, w);
  }
}

template <typename Pixel>
void rotate_half(unsigned char* dst, const unsigned char* src, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) store<Pixel>(dst, i, load<Pixel>(src, pixels - 1 - i));
}

template <typename Pixel>
void rotate_pixels(unsigned char* dst, const unsigned char* src, size_t w, size_t h,
                   int degrees) {
  switch (degrees) {
    case 90:
      rotate_quarter<Pixel, 90>(dst, src, w, h);
      break;
    case 180:
      rotate_half<Pixel>(dst, src, w * h);
      break;
    case 270:
      rotate_quarter<Pixel, 270>(dst, src, w, h);
      break;
    default:
      std::memcpy(dst, src, w * h * sizeof(Pixel));
      break;
  }
}

template <typename Pixel>
void mirror_rows(unsigned char* image, size_t w, size_t h) {
  for (size_t r = 0; r < h; ++r) {
    unsigned char* row = image + r * w * sizeof(Pixel);
    for (size_t j = 0; j < w / 2; ++j) {
      const Pixel left = load<Pixel>(row, j);
      store<Pixel>(row, j, load<Pixel>(row, w - 1 - j));
      store<Pixel>(row, w - 1 - j, left);
    }
  }
}

// A frame is drawn only when it has pixels and all of them fit the rotation buffer.
bool frame_fits(int width, int height, const void* data) {
  if (width < 1 || height < 1 || data == nullptr) return false;
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= camera.rotation_pixels;
}

// Result row i goes to surface row (bottom of the title bar + i), stepping by the surface's
// row length; rows below the screen and columns past its width are left out.
void copy_below_title(const unsigned char* image, int width, int height) {
  const gr_surface* surface = gr_get_draw_surface();
  if (surface == nullptr || surface->data == nullptr) return;
  const int top = title_height;
  const int rows = std::min(height, surface->height - top);
  const int columns =
      std::min({width, gr_fb_width(), surface->row_bytes / camera.pixel_bytes});
  if (rows <= 0 || columns <= 0) return;
  const size_t pixel_bytes = static_cast<size_t>(camera.pixel_bytes);
  const size_t row_length = static_cast<size_t>(width) * pixel_bytes;
  const size_t copied = static_cast<size_t>(columns) * pixel_bytes;
  for (int i = 0; i < rows; ++i) {
    std::memcpy(surface->data + static_cast<size_t>(top + i) * surface->row_bytes,
                image + static_cast<size_t>(i) * row_length, copied);
  }
}

// Presents the draw surface in place: the same surface stays the one drawn into.
void present_in_place() {
  gr_backend* backend = gr_get_backend();
  if (backend == nullptr) return;
  gr_set_no_copy_on_flip(1);
  backend->flip(backend);
  gr_set_no_copy_on_flip(0);
}

double elapsed_ms(const timespec& since) {
  timespec now{};
  platform::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - since.tv_sec) * 1e3 +
         static_cast<double>(now.tv_nsec - since.tv_nsec) / 1e6;
}

}  // namespace

void pic_rotate(unsigned char* dst, const unsigned char* src, int* width, int* height,
                int degrees) {
  if (dst == nullptr || src == nullptr || width == nullptr || height == nullptr) {
    FLOG("%s: pic rotate error, data is NULL\n");
    return;
  }
  if (*width < 1 || *height < 1) return;
  const size_t w = static_cast<size_t>(*width);
  const size_t h = static_cast<size_t>(*height);
  if (camera.pixel_bytes == 2) {
    rotate_pixels<uint16_t>(dst, src, w, h, degrees);
  } else {
    rotate_pixels<uint32_t>(dst, src, w, h, degrees);
  }
  if (degrees == 90 || degrees == 270) std::swap(*width, *height);
}

void pic_mirror(unsigned char* image, int width, int height) {
  if (image == nullptr) {
    FLOG("%s: pic mirror error, data is NULL\n");
    return;
  }
  if (width < 1 || height < 1) return;
  if (camera.pixel_bytes == 2) {
    mirror_rows<uint16_t>(image, static_cast<size_t>(width), static_cast<size_t>(height));
  } else {
    mirror_rows<uint32_t>(image, static_cast<size_t>(width), static_cast<size_t>(height));
  }
}

int camera_draw_cb(int width, int height, void* data) {
  timespec start{};
  platform::clock_gettime(CLOCK_MONOTONIC, &start);
  FLOG("%s: fram size=(%d, %d)\n", width, height);
  if (!frame_fits(width, height, data)) {
    if (!camera.drop_logged) {
      camera.drop_logged = true;
      __android_log_print(ANDROID_LOG_ERROR, "FACTORY",
                          "%s: frame (%d, %d) dropped: the buffer holds %zu pixels", __func__,
                          width, height, camera.rotation_pixels);
    }
    return 0;
  }
  unsigned char* const image = camera.rotation_buffer.get();
  const auto* frame = static_cast<const unsigned char*>(data);
  int w = width;
  int h = height;
  switch (camera.camera_id) {
    case 1:
      pic_rotate(image, frame, &w, &h, 90);
      pic_mirror(image, w, h);
      break;
    case 3:
      pic_rotate(image, frame, &w, &h, 90);
      break;
    default:
      pic_rotate(image, frame, &w, &h, 270);
      break;
  }
  {
    std::lock_guard lock(gr_lock());
    copy_below_title(image, w, h);
    present_in_place();
  }
  ++camera.frame_count;
  __android_log_print(ANDROID_LOG_INFO, "FACTORY", "%s: camera_draw_cb use %3.1f ms", __func__,
                      elapsed_ms(start));
  return 0;
}

}  // namespace linecheck
