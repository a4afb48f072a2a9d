// The drawing layer: one drawing surface on the display's back end (ADF first, the frame
// buffer as the fallback), rectangles and points in a current colour, UTF-8 text from FreeType
// glyphs, and gr_flip to present a finished frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace linecheck {

// A drawing surface. Pixels are 4 bytes apart: red, green, blue, and a fourth byte that only a
// grey gr_fill_screen sets.
struct gr_surface {
  int width;
  int height;
  int row_bytes;
  int pixel_bytes;
  unsigned char* data;
};

// A display back end, four operations in this order.
struct gr_backend {
  // The first draw surface, or none.
  gr_surface* (*init)(gr_backend* backend);
  // Presents the draw surface; returns the surface to draw the next frame into.
  gr_surface* (*flip)(gr_backend* backend);
  // Turns the display off (true) or on (false).
  void (*blank)(gr_backend* backend, bool blank);
  // Releases everything.
  void (*exit)(gr_backend* backend);
};

// Serialises the drawing layer and the fonts: the page's thread and a test's worker thread
// draw and present on the same surface. Every call below takes it; code that works on the draw
// surface or the back end itself (a camera frame copied in and presented) holds it throughout.
std::recursive_mutex& gr_lock();

// 0 when a back end gave a surface, -1 when none did (then the surface is 0 × 0 and every
// drawing call does nothing).
int gr_init();
// Releases the back end and resets the layer to its state before gr_init (colour, flags,
// rotation); FreeType is unloaded too. For a program that ends, and for tests.
void gr_exit();
void gr_flip();
void gr_color(unsigned char r, unsigned char g, unsigned char b, unsigned char a);
// Columns x1 … x2−1, rows y1 … y2−1; nothing when a corner lies outside the surface.
int gr_fill(int x1, int y1, int x2, int y2);
void gr_fill_screen();
void gr_draw_point(int x, int y);
// Draws s with its baseline at row y from column x. Returns none when the whole text was drawn
// (or decoding stopped), else the first character that did not fit on the line.
const char* gr_text(int x, int y, const char* s);
int gr_fb_width();
int gr_fb_height();
void gr_set_bold(int bold);
void gr_set_no_copy_on_flip(int no_copy);
gr_backend* gr_get_backend();
gr_surface* gr_get_draw_surface();
// The display's rotation from "ro.sf.hwrotation": 0, 1 (90°), 2 (180°), 3 (270°), or -1 while
// the property holds no known value (it is then read again at the next call).
int gr_initRotate();

// The text size in pixels (the UI core sets it): blanks advance by font_size / 2 and bold
// outlines grow by font_size / 16 pixels.
extern int font_size;

// Fonts.
struct glyph_metrics {
  int top;  // rows from the baseline up to the glyph's top
  int rows;
  int left;  // columns from the pen to the glyph's left edge
  int width;
};
constexpr size_t kGlyphBufferBytes = 10000;

// 1 on success; -1 when FreeType cannot be initialised or the face cannot be opened; 0 when the
// library cannot be loaded or an entry point is missing.
int freetype_init();
// Unloads the face and the library (gr_exit).
void freetype_exit();
void freetype_setsize(int size);
// The glyph's 8-bit coverage, rows `width` bytes apart, in the shared buffer (not reentrant).
const unsigned char* freetype_get_glyph(uint32_t code, glyph_metrics* metrics);
// The width gr_text needs for s.
int get_string_room_size(const char* s);
// Bytes of the character at s (at most n available): 0 when the text ends inside it, a negative
// count when the bytes are not valid UTF-8.
int utf8_decode_char(uint32_t* code, const char* s, size_t n);

}  // namespace linecheck
