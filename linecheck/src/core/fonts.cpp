// Glyphs from FreeType, loaded at run time by name, with one face for the life of the process.
#include <dlfcn.h>
#include <ft2build.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/graphics.h"
#include "core/graphics_backends.h"
#include "core/log.h"
#include "platform/handset_root.h"
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_OUTLINE_H

namespace linecheck {

namespace {

// The loaded library, its objects and the functions looked up in it. A null face is the sign that
// no glyphs can be made, and the functions below test it before they call through the pointers.
struct FreeType {
  void* library_handle = nullptr;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  decltype(&FT_Init_FreeType) init_freetype = nullptr;
  decltype(&FT_New_Face) new_face = nullptr;
  decltype(&FT_Set_Char_Size) set_char_size = nullptr;
  decltype(&FT_Set_Pixel_Sizes) set_pixel_sizes = nullptr;
  decltype(&FT_Load_Glyph) load_glyph = nullptr;
  decltype(&FT_Outline_Embolden) outline_embolden = nullptr;
  decltype(&FT_Get_Char_Index) get_char_index = nullptr;
  decltype(&FT_Get_Glyph) get_glyph = nullptr;
  decltype(&FT_Done_Glyph) done_glyph = nullptr;
  decltype(&FT_Done_Face) done_face = nullptr;
  decltype(&FT_Glyph_To_Bitmap) glyph_to_bitmap = nullptr;
};

FreeType ft;
// Holds one glyph at a time, one byte per pixel and rows packed without padding. Each successful
// freetype_get_glyph overwrites it.
unsigned char glyph_buffer[kGlyphBufferBytes];

// Fn is deduced from the struct member, so the cast always matches the declared type of the
// function. ft.library_handle must be set before.
template <typename Fn>
bool look_up(Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(dlsym(ft.library_handle, name));
  return fn != nullptr;
}

// One UTF-8 sequence length: the bits that identify its first byte, the bits of the assembled
// value that carry the code, and the smallest code that needs this length.
struct DecodeRow {
  unsigned first_mask;
  unsigned first_value;
  uint32_t payload_mask;
  uint32_t smallest;
};

// The row index plus one is the sequence length, so the order of the rows matters.
constexpr DecodeRow kDecodeTable[] = {
    {0x80, 0x00, 0x7F, 0},
    {0xE0, 0xC0, 0x7FF, 0x80},
    {0xF0, 0xE0, 0xFFFF, 0x800},
    {0xF8, 0xF0, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 0x7FFFFFFF, 0x4000000},
};

}  // namespace

// Returns 1 when a face is ready, 0 when the library or a required function is missing, and -1
// when FreeType or the font fails. After -1 the library stays loaded until freetype_exit.
int freetype_init() {
  std::lock_guard lock(gr_lock());
  const std::string library = platform::handset_path("/system/lib/libft2.so");
  ft.library_handle = dlopen(library.c_str(), RTLD_NOW);
  if (ft.library_handle == nullptr) {
    FLOG("%s: fail dlopen %s[%d][%s][%d]\n", library.c_str(), errno, std::strerror(errno),
         __LINE__);
    return 0;
  }
  // Looked up outside the chain below because it is optional: without it freetype_get_glyph draws
  // bold text at normal weight.
  look_up(ft.outline_embolden, "FT_Outline_Embolden");
  const bool all =
      look_up(ft.init_freetype, "FT_Init_FreeType") && look_up(ft.new_face, "FT_New_Face") &&
      look_up(ft.set_char_size, "FT_Set_Char_Size") &&
      look_up(ft.set_pixel_sizes, "FT_Set_Pixel_Sizes") &&
      look_up(ft.load_glyph, "FT_Load_Glyph") && look_up(ft.get_char_index, "FT_Get_Char_Index") &&
      look_up(ft.get_glyph, "FT_Get_Glyph") && look_up(ft.done_glyph, "FT_Done_Glyph") &&
      look_up(ft.done_face, "FT_Done_Face") && look_up(ft.glyph_to_bitmap, "FT_Glyph_To_Bitmap");
  if (!all) {
    // Takes gr_lock again on this thread, which works because the mutex is recursive.
    freetype_exit();
    return 0;
  }

  FLOG("%s: do FT_Init_FreeType\n");
  if (ft.init_freetype(&ft.library) != 0) {
    FLOG("%s: Init Library error[%d][%s][%d]\n", errno, std::strerror(errno), __LINE__);
    ft.library = nullptr;
    return -1;
  }
  FLOG("%s: do FT_New_Face\n");
  const std::string font = platform::handset_path("/system/fonts/DroidSansFallback.ttf");
  const FT_Error err = ft.new_face(ft.library, font.c_str(), 0, &ft.face);
  if (err == FT_Err_Unknown_File_Format) {
    FLOG("%s: unsupport format[%d][%s][%d]\n", errno, std::strerror(errno), __LINE__);
  } else if (err != 0) {
    FLOG("%s: New_Face error[%d][%s][%d]\n", errno, std::strerror(errno), __LINE__);
    ft.face = nullptr;
    return -1;
  }
  // A file FreeType does not know leaves no face: there is nothing to count or draw with.
  if (err != 0 || ft.face == nullptr) {
    ft.face = nullptr;
    return -1;
  }
  FLOG("%s: total face nums = %d\n", static_cast<int>(ft.face->num_faces));
  return 1;
}

// Also cleans up after a partly failed freetype_init, as each step is skipped when its pointer is
// null.
void freetype_exit() {
  std::lock_guard lock(gr_lock());
  if (ft.face != nullptr && ft.done_face != nullptr) ft.done_face(ft.face);
  if (ft.library != nullptr) {
    // The face goes before the library that owns it, and dlclose comes last because the code of
    // both calls lives in that library.
    const auto done =
        reinterpret_cast<decltype(&FT_Done_FreeType)>(dlsym(ft.library_handle, "FT_Done_FreeType"));
    if (done != nullptr) done(ft.library);
  }
  if (ft.library_handle != nullptr) dlclose(ft.library_handle);
  // Clearing the pointers makes a second call do nothing and turns later glyph requests into empty
  // ones.
  ft = FreeType{};
}

void freetype_setsize(int size) {
  std::lock_guard lock(gr_lock());
  if (ft.face == nullptr) {
    FLOG("%s: do FT_Set_Char_Size error, pFTFace is NULL[%d][%s][%d]\n", errno,
         std::strerror(errno), __LINE__);
    return;
  }
  FLOG("%s: set font size = %d\n", size);
  // A height of 0 tells FreeType to use the width for both.
  ft.set_pixel_sizes(ft.face, static_cast<FT_UInt>(size), 0);
}

// The returned buffer is shared, so a caller must hold gr_lock until it has finished with the
// pixels, as gr_text does. When a step after the face check fails, metrics is left untouched and
// the buffer may still hold the previous glyph; callers therefore pass zeroed metrics, which make
// the result empty.
const unsigned char* freetype_get_glyph(uint32_t code, glyph_metrics* metrics) {
  std::lock_guard lock(gr_lock());
  if (ft.face == nullptr) {
    *metrics = glyph_metrics{0, 0, 0, 0};
    return glyph_buffer;
  }
  const FT_UInt index = ft.get_char_index(ft.face, code);
  if (ft.load_glyph(ft.face, index, FT_LOAD_DEFAULT) != 0) return glyph_buffer;
  if (gr_bold() == 1 && ft.outline_embolden != nullptr &&
      ft.face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
    // The strength is in 1/64 pixel, so this is a sixteenth of the font size: size 32 gives 128,
    // or 2 pixels. It must come before get_glyph, which copies the outline out of the slot.
    ft.outline_embolden(&ft.face->glyph->outline, static_cast<FT_Pos>(font_size) * 4);
  }
  FT_Glyph glyph = nullptr;
  if (ft.get_glyph(ft.face->glyph, &glyph) != 0) return glyph_buffer;
  // The last argument makes FreeType destroy the outline glyph and put the bitmap glyph in its
  // place. On failure the original remains and has to be released here.
  if (ft.glyph_to_bitmap(&glyph, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0) {
    ft.done_glyph(glyph);
    return glyph_buffer;
  }
  const FT_BitmapGlyph bitmap_glyph = reinterpret_cast<FT_BitmapGlyph>(glyph);
  const FT_Bitmap& bitmap = bitmap_glyph->bitmap;
  const int width = static_cast<int>(bitmap.width);
  int rows = static_cast<int>(bitmap.rows);
  // Only the whole rows that fit the shared buffer are kept.
  if (width > 0 && static_cast<size_t>(rows) * width > kGlyphBufferBytes) {
    rows = static_cast<int>(kGlyphBufferBytes / static_cast<size_t>(width));
  }
  std::memset(glyph_buffer, 0, sizeof(glyph_buffer));
  const int pitch = bitmap.pitch;
  for (int r = 0; r < rows && width > 0; ++r) {
    // With a negative pitch the rows are stored bottom first. The offset counts from bitmap.rows,
    // not the possibly reduced rows: with 3 rows and pitch -8, row 0 is at byte 16.
    const unsigned char* src =
        pitch >= 0 ? bitmap.buffer + static_cast<ptrdiff_t>(r) * pitch
                   : bitmap.buffer + static_cast<ptrdiff_t>(bitmap.rows - 1 - r) * -pitch;
    std::memcpy(glyph_buffer + static_cast<size_t>(r) * width, src, static_cast<size_t>(width));
  }
  *metrics = glyph_metrics{bitmap_glyph->top, rows, bitmap_glyph->left, width};
  ft.done_glyph(glyph);
  return glyph_buffer;
}

// Adds up bitmap widths at the current font size, walking the text as gr_text does. Malformed or
// cut-off UTF-8 ends the walk, and the width so far is returned.
int get_string_room_size(const char* s) {
  std::lock_guard lock(gr_lock());
  int size = 0;
  const char* end = s + std::strlen(s);
  while (*s != '\0') {
    FLOG("%s: room_size = %d\n", size);
    // The cast keeps bytes from 0x80 up from being taken for blanks where char is signed. At font
    // size 24 a blank adds 12.
    if (static_cast<unsigned char>(*s) <= 32) {
      size += font_size / 2;
      ++s;
      continue;
    }
    uint32_t code = 0;
    const int n = utf8_decode_char(&code, s, static_cast<size_t>(end - s));
    if (n <= 0) break;
    glyph_metrics m{};
    freetype_get_glyph(code, &m);
    size += m.width;
    s += n;
  }
  return size;
}

// Returns the bytes used, 0 when the text ends before the sequence does, or a negative number for
// invalid input. *code is written only on success.
int utf8_decode_char(uint32_t* code, const char* s, size_t n) {
  if (n == 0) return 0;
  const unsigned first = static_cast<unsigned char>(s[0]);
  for (size_t row = 0; row < std::size(kDecodeTable); ++row) {
    const DecodeRow& r = kDecodeTable[row];
    if ((first & r.first_mask) != r.first_value) continue;
    uint32_t value = first;
    const int count = static_cast<int>(row) + 1;
    for (int k = 1; k < count; ++k) {
      if (static_cast<size_t>(k) >= n) return 0;
      const unsigned next = static_cast<unsigned char>(s[k]);
      if ((next & 0xC0) != 0x80) return -(k + 1);
      value = (value << 6) | (next & 0x3F);
    }
    // The first byte went in with its marker bits, and the mask removes them here: E4 B8 AD
    // assembles to 0xE4E2D and becomes 0x4E2D.
    value &= r.payload_mask;
    // Rejects codes written longer than needed: C0 80 yields 0, below 0x80, so the result is -2.
    if (value < r.smallest) return -count;
    *code = value;
    return count;
  }
  // No row matches a stray continuation byte (0x80 to 0xBF), 0xFE or 0xFF.
  return -1;
}

}  // namespace linecheck
