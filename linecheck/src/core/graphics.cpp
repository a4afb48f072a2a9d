#include "core/graphics.h"

#include <cstdio>
#include <cstring>

#include "core/graphics_backends.h"
#include "core/log.h"
#include "platform/properties.h"

namespace linecheck {

int font_size = 0;

namespace {

struct Colour {
  unsigned char r = 255, g = 255, b = 255, a = 255;
};

Colour colour;
gr_backend* backend = nullptr;
gr_surface* draw = nullptr;
int rotation = -1;
int no_copy = 0;
int bold = 0;

// (c × alpha + (255 − alpha) × old) / 255 on the first three bytes of a pixel.
inline void blend(unsigned char* px, unsigned alpha) {
  px[0] = static_cast<unsigned char>((colour.r * alpha + (255 - alpha) * px[0]) / 255);
  px[1] = static_cast<unsigned char>((colour.g * alpha + (255 - alpha) * px[1]) / 255);
  px[2] = static_cast<unsigned char>((colour.b * alpha + (255 - alpha) * px[2]) / 255);
}

inline void set(unsigned char* px) {
  px[0] = colour.r;
  px[1] = colour.g;
  px[2] = colour.b;
}

inline uint32_t colour_rgb() {
  return colour.r | static_cast<uint32_t>(colour.g) << 8 | static_cast<uint32_t>(colour.b) << 16;
}

// Sets the first three bytes of n pixels from p on to rgb, keeping each fourth byte, one 4-byte
// word at a time. On x86-64 the loop is also built for AVX2 and AVX-512 (wider steps), the
// widest the processor has being taken: an opaque fill of a whole screen then keeps memset's
// pace.
// Not under ThreadSanitizer: the loader runs the clones' resolver before the sanitizer is set
// up, and the instrumented resolver crashes the program at its start.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void set_run(unsigned char* p, size_t n, uint32_t rgb) {
  for (size_t i = 0; i < n; ++i, p += 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    v = (v & 0xFF000000u) | rgb;
    std::memcpy(p, &v, 4);
  }
}

inline unsigned char* pixel(int x, int y) {
  return draw->data + static_cast<ptrdiff_t>(y) * draw->row_bytes + static_cast<ptrdiff_t>(x) * 4;
}

inline bool inside(int x, int y) {
  return draw != nullptr && x >= 0 && y >= 0 && x < draw->width && y < draw->height;
}

// Sets the colour (not its alpha) on columns x1 … x2−1 of rows y1 … y2−1, all on the
// surface.
void set_rect(int x1, int y1, int x2, int y2) {
  const auto width = static_cast<size_t>(x2 - x1);
  // Whole rows without padding between them are one run.
  if (width * 4 == static_cast<size_t>(draw->row_bytes)) {
    set_run(pixel(x1, y1), width * static_cast<size_t>(y2 - y1), colour_rgb());
    return;
  }
  for (int y = y1; y < y2; ++y) set_run(pixel(x1, y), width, colour_rgb());
}

void draw_glyph(int x0, int y0, const unsigned char* bitmap, const glyph_metrics& m) {
  for (int row = 0; row < m.rows; ++row) {
    const int y = y0 + row;
    if (y < 0 || y >= draw->height) continue;
    const unsigned char* src = bitmap + static_cast<ptrdiff_t>(row) * m.width;
    for (int col = 0; col < m.width; ++col) {
      const int x = x0 + col;
      unsigned v = src[col];
      if (v == 0 || x < 0 || x >= draw->width) continue;
      if (colour.a != 255) v = v * colour.a / 255;
      if (v == 255) {
        set(pixel(x, y));
      } else if (v != 0) {
        blend(pixel(x, y), v);
      }
    }
  }
}

}  // namespace

std::recursive_mutex& gr_lock() {
  static std::recursive_mutex lock;
  return lock;
}

int gr_no_copy_on_flip() {
  std::lock_guard lock(gr_lock());
  return no_copy;
}

int gr_initRotate() {
  std::lock_guard lock(gr_lock());
  if (rotation != -1) return rotation;
  char value[PROPERTY_VALUE_MAX];
  property_get("ro.sf.hwrotation", value, "0");
  std::printf("in %s: ro.sf.hwrotation=%s\n", "gr_initRotate", value);
  if (std::strcmp(value, "90") == 0) {
    rotation = 1;
    std::printf("warning: rotate 90 not support\n");
  } else if (std::strcmp(value, "180") == 0) {
    rotation = 2;
    std::printf("rotate: rotate 180 support\n");
  } else if (std::strcmp(value, "270") == 0) {
    rotation = 3;
    std::printf("rotate: rotate 270 not support\n");
  } else if (std::strcmp(value, "0") == 0) {
    rotation = 0;
    std::printf("rotate: rotate 0 support\n");
  }
  std::fflush(stdout);
  return rotation;
}

int gr_init() {
  std::lock_guard lock(gr_lock());
  freetype_init();
  gr_initRotate();

  backend = open_adf();
  if (backend == nullptr) {
    std::fprintf(stderr, "allocating adf backend failed\n");
  } else {
    draw = backend->init(backend);
    if (draw == nullptr) backend->exit(backend);
  }
  if (draw == nullptr) {
    backend = open_fbdev();
    draw = backend->init(backend);
  }
  if (draw == nullptr) {
    backend = nullptr;
    return -1;
  }
  return 0;
}

void gr_exit() {
  std::lock_guard lock(gr_lock());
  if (backend != nullptr) backend->exit(backend);
  backend = nullptr;
  draw = nullptr;
  colour = Colour{};
  rotation = -1;
  no_copy = 0;
  bold = 0;
  freetype_exit();
}

void gr_flip() {
  std::lock_guard lock(gr_lock());
  if (backend == nullptr || draw == nullptr) return;
  const unsigned char* shown = draw->data;
  const size_t bytes = static_cast<size_t>(draw->height) * draw->row_bytes;
  draw = backend->flip(backend);
  // The next frame starts from what is on the screen; a surface drawn again in place (a single
  // buffer) already holds it.
  if (no_copy == 0 && draw != nullptr && draw->data != shown) {
    std::memcpy(draw->data, shown, bytes);
  }
}

void gr_color(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
  std::lock_guard lock(gr_lock());
  colour = Colour{r, g, b, a};
}

int gr_fill(int x1, int y1, int x2, int y2) {
  std::lock_guard lock(gr_lock());
  if (!inside(x1, y1) || !inside(x2 - 1, y2 - 1) || x2 <= x1 || y2 <= y1) return 0;
  if (colour.a == 0) return 0;
  if (colour.a == 255) {
    set_rect(x1, y1, x2, y2);
    return 0;
  }
  for (int y = y1; y < y2; ++y) {
    unsigned char* px = pixel(x1, y);
    for (int x = x1; x < x2; ++x, px += 4) blend(px, colour.a);
  }
  return 0;
}

void gr_fill_screen() {
  std::lock_guard lock(gr_lock());
  if (draw == nullptr) return;
  if (colour.r == colour.g && colour.g == colour.b) {
    std::memset(draw->data, colour.r, static_cast<size_t>(draw->height) * draw->row_bytes);
    return;
  }
  set_rect(0, 0, draw->width, draw->height);
}

void gr_draw_point(int x, int y) {
  std::lock_guard lock(gr_lock());
  if (!inside(x, y) || colour.a == 0) return;
  if (colour.a == 255) {
    set(pixel(x, y));
  } else {
    blend(pixel(x, y), colour.a);
  }
}

const char* gr_text(int x, int y, const char* s) {
  std::lock_guard lock(gr_lock());
  if (s == nullptr || draw == nullptr) return nullptr;
  const char* end = s + std::strlen(s);
  while (*s != '\0') {
    if (static_cast<unsigned char>(*s) <= 32) {
      x += font_size / 2;
      ++s;
      continue;
    }
    uint32_t code = 0;
    const int n = utf8_decode_char(&code, s, static_cast<size_t>(end - s));
    if (n <= 0) return nullptr;
    glyph_metrics m{};
    const unsigned char* bitmap = freetype_get_glyph(code, &m);
    const int gx = x + m.left;
    const int gy = y - m.top;
    if (gx < 0 || gy < 0 || gx > draw->width || gy > draw->height) {
      FLOG("%s: char position: x = %d, y = %d, width = %d, height = %d\n", gx, gy, draw->width,
           draw->height);
    }
    if (gx + m.width >= draw->width) return s;
    draw_glyph(gx, gy, bitmap, m);
    x = gx + m.width;
    s += n;
  }
  return nullptr;
}

int gr_fb_width() {
  std::lock_guard lock(gr_lock());
  return draw != nullptr ? draw->width : 0;
}

int gr_fb_height() {
  std::lock_guard lock(gr_lock());
  return draw != nullptr ? draw->height : 0;
}

void gr_set_bold(int b) {
  std::lock_guard lock(gr_lock());
  bold = b;
}

int gr_bold() {
  std::lock_guard lock(gr_lock());
  return bold;
}

void gr_set_no_copy_on_flip(int flag) {
  std::lock_guard lock(gr_lock());
  no_copy = flag;
}

gr_backend* gr_get_backend() {
  std::lock_guard lock(gr_lock());
  return backend;
}

gr_surface* gr_get_draw_surface() {
  std::lock_guard lock(gr_lock());
  return draw;
}

}  // namespace linecheck
