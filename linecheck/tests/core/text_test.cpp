// Fills, points and text on a one-screen frame buffer (its draw surface is private memory, so
// the sanitizer sees every write outside it), with Debian's FreeType and CJK font.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/graphics.h"
#include "htest/display.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "screen.h"

namespace {

using namespace linecheck;

using htest::Rgb;

// Gives each test a frame buffer of its chosen size and helpers that read the draw surface
// directly, so most drawing can be checked without a flip.
class Drawing : public htest::HandsetTest {
 protected:
  void start(int width, int height, bool fonts = true) {
    // Installed first, so the library and the face are already in place when the graphics start
    // looks for them.
    if (fonts) linecheck_test::install_fonts(root);
    display.make_fb0(width, height, 1);
    ASSERT_EQ(gr_init(), 0);
    // A twentieth of the shorter side in whole pixels: 720×1280 gives 36, 400×300 gives 15 and
    // 200×300 gives 10. The expected widths in the tests rest on this.
    font_size = std::min(width, height) / 20;
    freetype_setsize(font_size);
  }
  void TearDown() override {
    gr_exit();
    // The size is a global, so it is put back to keep one test's screen from affecting the next.
    font_size = 0;
  }
  // Steps by row_bytes, as a row may be longer in memory than its visible pixels. There is no
  // bounds check, so the caller has to keep x and y on the surface.
  const unsigned char* px(int x, int y) {
    const gr_surface* s = gr_get_draw_surface();
    return s->data + static_cast<size_t>(y) * s->row_bytes + static_cast<size_t>(x) * 4;
  }
  // Pixels of the draw surface that are not black.
  size_t lit(int x1, int y1, int x2, int y2) {
    // The right and bottom edges are exclusive, and the fourth byte is not looked at, so a pixel
    // that differs from black only there does not count.
    size_t n = 0;
    for (int y = y1; y < y2; ++y) {
      for (int x = x1; x < x2; ++x) n += px(x, y)[0] | px(x, y)[1] | px(x, y)[2] ? 1 : 0;
    }
    return n;
  }
  htest::Display display{root};
};

TEST_F(Drawing, ARectangleWithACornerOutsideDrawsNothing) {
  start(40, 30, false);
  gr_color(255, 0, 0, 255);
  // The bottom edge is one past the 30 rows. The rectangle is dropped whole rather than clipped,
  // and the return value is 0 all the same, so only the pixels show the difference.
  EXPECT_EQ(gr_fill(0, 10, 40, 31), 0);
  EXPECT_EQ(gr_fill(-1, 0, 5, 5), 0);
  EXPECT_EQ(gr_fill(0, 0, 41, 1), 0);
  EXPECT_EQ(gr_fill(5, 5, 5, 9), 0);  // empty
  EXPECT_EQ(lit(0, 0, 40, 30), 0u);
  // Right and bottom are exclusive, so 40 and 30 are still valid: 40 columns by rows 10 to 29
  // gives 800 pixels.
  EXPECT_EQ(gr_fill(0, 10, 40, 30), 0);
  EXPECT_EQ(lit(0, 0, 40, 30), 40u * 20u);
}

TEST_F(Drawing, AlphaBlendsEachChannelInIntegerArithmetic) {
  start(40, 30, false);
  gr_color(100, 50, 0, 255);
  gr_fill(0, 0, 40, 30);
  struct Case {
    unsigned char alpha;
    unsigned char r, g, b;
  };
  // (colour × alpha + (255 − alpha) × old) / 255 from (100, 50, 0) towards (200, 0, 255).
  for (const Case& c : {Case{0, 100, 50, 0}, Case{128, 150, 24, 128}, Case{255, 200, 0, 255}}) {
    // Restores the starting colour under both pixels, since the previous case blended into them.
    gr_color(100, 50, 0, 255);
    gr_fill(0, 0, 2, 1);
    gr_color(200, 0, 255, c.alpha);
    gr_fill(0, 0, 1, 1);
    // Pixel 0 is blended by the fill and pixel 1 by the point, so the loop below holds both paths
    // to the same arithmetic.
    gr_draw_point(1, 0);
    for (int x = 0; x < 2; ++x) {
      EXPECT_EQ(px(x, 0)[0], c.r) << int(c.alpha);
      EXPECT_EQ(px(x, 0)[1], c.g) << int(c.alpha);
      EXPECT_EQ(px(x, 0)[2], c.b) << int(c.alpha);
    }
  }
  // Just off the left, right and bottom edges. There is nothing to compare: a write outside the
  // surface would be reported by the sanitizer.
  gr_draw_point(-1, 0);
  gr_draw_point(40, 29);
  gr_draw_point(0, 30);
}

TEST_F(Drawing, GreyScreenFillsSetTheFourthByteColouredOnesLeaveIt) {
  start(40, 30, false);
  // Being grey, this fill puts 7 into all four bytes of a pixel, alpha 0 or not. The coloured fill
  // that follows changes three of them, so the fourth still reads 7.
  gr_color(7, 7, 7, 0);  // grey ignores alpha and blending
  gr_fill_screen();
  EXPECT_EQ(px(39, 29)[3], 7);
  EXPECT_EQ(px(0, 0)[0], 7);
  gr_color(1, 2, 3, 255);
  gr_fill_screen();
  EXPECT_EQ(px(39, 29)[3], 7);
  EXPECT_EQ(px(39, 29)[2], 3);
}

TEST_F(Drawing, ChineseTextIsDrawnAndShownInTheMemoryAndTheFrames) {
  display.keep_frames();
  start(720, 1280);
  gr_color(255, 255, 255, 255);
  EXPECT_EQ(gr_text(0, 100, "屏幕 测试 ABC"), nullptr);
  // The baseline is at row 100, so everything including descenders must lie above row 110, and the
  // next check wants the rest of the screen black.
  const size_t drawn = lit(0, 0, 720, 110);
  EXPECT_GT(drawn, 500u);
  EXPECT_EQ(lit(0, 110, 720, 1280), 0u);
  gr_flip();
  const htest::Image shown = display.fb0_rows(0);
  // The memory and the last frame shown must agree byte for byte, so the flip has to present what
  // it copied.
  EXPECT_EQ(display.last_frame().rgb, shown.rgb);
  EXPECT_EQ(shown.width - static_cast<int>(shown.count(Rgb{}, 0, 0, 720, 1)), 0);
  size_t shown_lit = 0;
  // Counts the pixels that are not black, row by row. The total must equal that of the draw
  // surface, so the copy neither loses nor adds glyph pixels.
  for (int y = 0; y < 110; ++y) shown_lit += 720 - shown.count(Rgb{}, 0, y, 720, y + 1);
  EXPECT_EQ(shown_lit, drawn);
}

TEST_F(Drawing, TextWiderThanTheScreenContinuesOnTheNextLine) {
  start(200, 300);
  const char* text =
      "测试测试测试测试测试测试测试测试测试测试测试测试测试";
  // gr_text returns where the undrawn rest begins, or nullptr once everything has been drawn, so a
  // caller loops with the result on the next line.
  const char* rest = gr_text(0, 20, text);
  ASSERT_NE(rest, nullptr);
  EXPECT_GT(rest, text);
  // These characters take three bytes each in UTF-8, so any other remainder would mean a character
  // was split.
  EXPECT_EQ((rest - text) % 3, 0);  // at a character's first byte
  EXPECT_EQ(gr_text(0, 40, rest), nullptr);
  // The part already drawn, measured on its own, has to fit the width of 200.
  EXPECT_LT(get_string_room_size(std::string(text, rest).c_str()), 200);
  EXPECT_GT(lit(0, 21, 200, 40), 0u);
}

TEST_F(Drawing, BlanksAdvanceHalfTheFontSizeAndInvalidUtf8EndsTheText) {
  start(400, 300);  // font size 15
  htest::LogCapture log;
  // Half of 15 in integers is 7, added once for each blank: 14, not 15.
  EXPECT_EQ(get_string_room_size("  "), 14);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "get_string_room_size: room_size = 7"));
  const int a = get_string_room_size("A");
  const int b = get_string_room_size("B");
  EXPECT_EQ(get_string_room_size("A B"), a + 7 + b);
  // The literal is split because a hex escape takes in every hex digit that follows, and B is one.
  // The byte 0xFF cannot occur in UTF-8, so measuring stops after the A.
  EXPECT_EQ(get_string_room_size("A\xFF"
                                 "B"),
            a);
  // A lead byte with nothing after it ends the text. The result is nullptr and not a rest, so a
  // caller looping on the result does not go round for ever.
  EXPECT_EQ(gr_text(0, 50, "A\xC3"), nullptr);
  EXPECT_EQ(gr_text(0, 80, ""), nullptr);
  EXPECT_EQ(gr_text(0, 120, "   "), nullptr);
  EXPECT_EQ(lit(0, 100, 400, 300), 0u);
}

TEST_F(Drawing, HugeGlyphsAndTextAtTheEdgesStayInsideTheSurface) {
  start(300, 200);
  htest::LogCapture log;
  // The larger size is as tall as the 200-row screen, so glyphs cross the edges wherever they are
  // placed.
  for (int size : {120, 200}) {
    freetype_setsize(size);
    glyph_metrics m{};
    freetype_get_glyph(0x6D4B, &m);  // 测
    EXPECT_GT(m.rows, 0);
    // The bitmap has to fit the fixed glyph buffer even at these sizes.
    EXPECT_LE(static_cast<size_t>(m.rows) * m.width, kGlyphBufferBytes);
    gr_text(0, 199, "测试g");  // the last row: most of each glyph above, descenders below
    gr_text(0, 5, "测试");     // the top rows
    gr_text(-30, 150, "测");   // left of the screen
  }
  EXPECT_TRUE(log.has_containing("FACTORY", "gr_text: char position: x = -"));
}

TEST_F(Drawing, WithoutTheLibraryGlyphsAreEmptyAndTextDrawsNothing) {
  // Captured before start(), because the messages come from the start itself.
  htest::LogCapture log;
  start(100, 80, false);
  EXPECT_TRUE(log.has_containing("FACTORY", "freetype_init: fail dlopen "));
  EXPECT_TRUE(log.has_containing("FACTORY", "do FT_Set_Char_Size error, pFTFace is NULL["));
  // Filled with ones, so the zeros below prove the call cleared the sizes rather than leaving them
  // alone.
  glyph_metrics m{1, 1, 1, 1};
  freetype_get_glyph('A', &m);
  EXPECT_EQ(m.rows, 0);
  EXPECT_EQ(m.width, 0);
  EXPECT_EQ(gr_text(0, 50, "ABC"), nullptr);
  EXPECT_EQ(lit(0, 0, 100, 80), 0u);
}

TEST_F(Drawing, FreetypeInitReportsTheFaceOrItsAbsence) {
  htest::LogCapture log;
  linecheck_test::install_fonts(root);
  EXPECT_EQ(freetype_init(), 1);
  EXPECT_TRUE(log.has_containing("FACTORY", "freetype_init: total face nums = "));
  // Called after each attempt, the failed ones too, so the next init starts afresh.
  freetype_exit();
  std::remove(root.path("/system/fonts/DroidSansFallback.ttf").c_str());
  EXPECT_EQ(freetype_init(), -1);
  EXPECT_TRUE(log.has_containing("FACTORY", "freetype_init: New_Face error["));
  freetype_exit();
  // The file exists now but holds no font, which has a message of its own, different from that for
  // a missing file.
  root.write_file("/system/fonts/DroidSansFallback.ttf", "not a font");
  EXPECT_EQ(freetype_init(), -1);
  EXPECT_TRUE(log.has_containing("FACTORY", "freetype_init: unsupport format["));
  freetype_exit();
}

// A positive result is the number of bytes used, 0 means the input ends too early and a negative
// one means it is malformed. The code is compared only for a positive result.
struct Decode {
  const char* name;
  std::string bytes;
  int result;
  uint32_t code;
};

class Utf8 : public testing::TestWithParam<Decode> {};

TEST_P(Utf8, DecodesByTheTable) {
  const Decode& c = GetParam();
  // A marker value that has to survive, so a failed decode must not write to the output.
  uint32_t code = 0xDEAD;
  EXPECT_EQ(utf8_decode_char(&code, c.bytes.data(), c.bytes.size()), c.result);
  EXPECT_EQ(code, c.result > 0 ? c.code : 0xDEADu);
}

// For two bytes, C3 A9 gives (3 << 6) | 0x29 = 0xE9. C0 80 would decode to 0, which fits in one
// byte, so it is refused as overlong with -2. E6 B5 lacks its third byte and gives 0, while E6 41
// fails at its second byte with -2.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8,
    testing::Values(Decode{"Ascii", "A", 1, 'A'}, Decode{"TwoBytes", "\xC3\xA9", 2, 0xE9},
                    Decode{"ThreeBytes", "测", 3, 0x6D4B},
                    Decode{"FourBytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
                    Decode{"SixBytes", "\xFD\xBF\xBF\xBF\xBF\xBF", 6, 0x7FFFFFFF},
                    Decode{"OverlongTwo", "\xC0\x80", -2, 0},
                    Decode{"OverlongThree", "\xE0\x80\xAF", -3, 0},
                    Decode{"CutShort", "\xE6\xB5", 0, 0}, Decode{"Empty", "", 0, 0},
                    Decode{"BadContinuation", "\xE6\x41\x8B", -2, 0},
                    Decode{"LoneContinuation", "\x80", -1, 0}, Decode{"FE", "\xFE", -1, 0}),
    [](const testing::TestParamInfo<Decode>& info) { return std::string(info.param.name); });

}  // namespace
