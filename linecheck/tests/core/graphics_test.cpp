// The display back ends: frame buffer and ADF on the stand-ins of a temporary root, read back
// from the memory file, the display record and the kept PNG frames.
#include "core/graphics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "htest/display.h"
#include "htest/handset_root.h"

namespace {

using namespace linecheck;

using htest::Rgb;

class Graphics : public htest::HandsetTest {
 protected:
  void TearDown() override { gr_exit(); }
  htest::Display display{root};
};

constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kBlack{0, 0, 0};

void fill(Rgb c, int x1, int y1, int x2, int y2) {
  gr_color(c.r, c.g, c.b, 255);
  gr_fill(x1, y1, x2, y2);
}

TEST_F(Graphics, DoubleBufferedFrameBufferPansAndStartsTheNextFrameFromTheShownOne) {
  display.make_fb0(720, 1280);
  display.keep_frames();
  ASSERT_EQ(gr_init(), 0);
  EXPECT_EQ(gr_fb_width(), 720);
  EXPECT_EQ(gr_fb_height(), 1280);
  EXPECT_EQ(root.records("display"),
            (std::vector<std::string>{"fb0 pan 0 32", "fb0 blank 4", "fb0 blank 0"}));

  fill(kRed, 10, 20, 30, 40);
  // The first draw surface is buffer 1: the second screen of the memory.
  EXPECT_EQ(display.fb0_rows(720 * 4 * 1280).at(10, 20), kRed);
  EXPECT_EQ(display.fb0_rows(0).at(10, 20), kBlack);

  gr_flip();
  EXPECT_EQ(root.records("display").back(), "fb0 pan 1280 32");
  const htest::Image shown = display.shown_fb0();
  EXPECT_EQ(shown.count(kRed, 0, 0, 720, 1280), 20u * 20u);
  EXPECT_EQ(shown.at(10, 20), kRed);
  // The next frame (buffer 0) starts as a copy of the shown one.
  EXPECT_EQ(display.fb0_rows(0).at(29, 39), kRed);

  fill(kBlue, 0, 0, 5, 5);
  gr_flip();
  EXPECT_EQ(root.records("display").back(), "fb0 pan 0 32");
  const htest::Image second = display.shown_fb0();
  EXPECT_EQ(second.at(0, 0), kBlue);
  EXPECT_EQ(second.at(10, 20), kRed);

  const std::vector<std::string> frames = display.frame_files();
  ASSERT_EQ(frames.size(), 3u);  // set-up, two flips
  EXPECT_EQ(htest::Display::read_png(frames[1]).rgb, shown.rgb);
  EXPECT_EQ(htest::Display::read_png(frames[2]).rgb, second.rgb);
}

TEST_F(Graphics, OneScreenFrameBufferGetsThePrivateSurfaceCopiedOnFlip) {
  display.make_fb0(64, 48, 1);
  display.keep_frames();
  ASSERT_EQ(gr_init(), 0);
  // Buffer 0 is shown at the set-up, as with two screens.
  const std::vector<std::string> set_up{"fb0 pan 0 32", "fb0 blank 4", "fb0 blank 0"};
  EXPECT_EQ(root.records("display"), set_up);
  fill(kRed, 0, 0, 64, 48);
  EXPECT_EQ(display.fb0_rows(0).at(0, 0), kBlack);  // not shown before the flip
  gr_flip();
  EXPECT_EQ(display.fb0_rows(0).count(kRed, 0, 0, 64, 48), 64u * 48u);
  EXPECT_EQ(root.records("display"), set_up);  // a flip copies, it does not pan
  EXPECT_EQ(display.last_frame().rgb, display.fb0_rows(0).rgb);
  // The surface stays the same and is not copied onto itself.
  const gr_surface* surface = gr_get_draw_surface();
  gr_flip();
  EXPECT_EQ(gr_get_draw_surface(), surface);
}

TEST_F(Graphics, WithTheNoCopyFlagDrawingShowsWithoutAFlip) {
  display.make_fb0(64, 48);
  ASSERT_EQ(gr_init(), 0);
  gr_set_no_copy_on_flip(1);
  fill(kRed, 0, 0, 8, 8);
  gr_flip();
  fill(kBlue, 8, 8, 16, 16);  // drawn after the flip, never flipped
  const htest::Image shown = display.shown_fb0();
  EXPECT_EQ(shown.at(0, 0), kRed);
  EXPECT_EQ(shown.at(8, 8), kBlue);
  const size_t pans = root.records("display").size();
  gr_flip();
  fill(kRed, 20, 20, 21, 21);
  EXPECT_EQ(display.shown_fb0().at(20, 20), kRed);
  EXPECT_EQ(root.records("display").size(), pans + 1);
}

struct RefusedFb {
  const char* name;
  int bits_per_pixel;
  int line_length;
  size_t memory;
};

class RefusedFrameBuffer : public Graphics, public testing::WithParamInterface<RefusedFb> {};

TEST_P(RefusedFrameBuffer, GivesNoSurfaceAndLeavesTheMemoryAlone) {
  const RefusedFb& c = GetParam();
  display.make_fb0(64, 48, 2, c.bits_per_pixel, c.line_length, c.memory);
  std::string before = display.fb0_memory();
  for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>(i * 7);
  root.write_file("/dev/graphics/fb0", before);
  testing::internal::CaptureStderr();
  EXPECT_EQ(gr_init(), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("fb0 format not usable"), std::string::npos) << err;
  EXPECT_EQ(gr_get_draw_surface(), nullptr);
  EXPECT_EQ(display.fb0_memory(), before);
}

INSTANTIATE_TEST_SUITE_P(Devices, RefusedFrameBuffer,
                         testing::Values(RefusedFb{"Bpp16", 16, 128, 0},
                                         RefusedFb{"ShortLines", 32, 255, 0},
                                         RefusedFb{"LessThanOneScreen", 32, 256, 256 * 48 - 1}),
                         [](const testing::TestParamInfo<RefusedFb>& info) {
                           return std::string(info.param.name);
                         });

// The fills one pixel at a time: a rectangle with a corner off the surface or no area is not
// drawn, alpha 0 draws nothing, 255 sets red, green and blue, anything else blends them; a
// grey screen fill sets every byte of the memory, a coloured one the three colour bytes of every
// pixel whatever the alpha. The fourth byte of a pixel and the bytes past a row's pixels are
// kept.
struct FillModel {
  int width, height, row_bytes;
  std::vector<uint8_t> bytes;

  void fill(const uint8_t c[4], int x1, int y1, int x2, int y2) {
    const auto on = [&](int x, int y) { return x >= 0 && y >= 0 && x < width && y < height; };
    if (!on(x1, y1) || !on(x2 - 1, y2 - 1) || x2 <= x1 || y2 <= y1 || c[3] == 0) return;
    for (int y = y1; y < y2; ++y) {
      for (int x = x1; x < x2; ++x) {
        uint8_t* px = &bytes[static_cast<size_t>(y) * row_bytes + static_cast<size_t>(x) * 4];
        for (int i = 0; i < 3; ++i) {
          px[i] = static_cast<uint8_t>((c[i] * c[3] + (255 - c[3]) * px[i]) / 255);
        }
      }
    }
  }
  void fill_screen(const uint8_t c[4]) {
    if (c[0] == c[1] && c[1] == c[2]) {
      std::memset(bytes.data(), c[0], bytes.size());
      return;
    }
    const uint8_t opaque[4] = {c[0], c[1], c[2], 255};
    fill(opaque, 0, 0, width, height);
  }
};

class FillRows : public Graphics, public testing::WithParamInterface<int> {};

TEST_P(FillRows, FillsMatchThePixelByPixelFormOnManyRectanglesColoursAndAlphas) {
  const int row_bytes = GetParam();
  display.make_fb0(64, 48, 2, 32, row_bytes);
  ASSERT_EQ(gr_init(), 0);
  gr_surface* surface = gr_get_draw_surface();
  ASSERT_EQ(surface->row_bytes, row_bytes);
  FillModel model{64, 48, row_bytes, std::vector<uint8_t>(static_cast<size_t>(row_bytes) * 48)};
  std::mt19937 random(42);
  const auto any = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (uint8_t& b : model.bytes) b = static_cast<uint8_t>(any(256));
  std::memcpy(surface->data, model.bytes.data(), model.bytes.size());

  for (int step = 0; step < 3000; ++step) {
    uint8_t c[4];
    for (uint8_t& v : c) v = static_cast<uint8_t>(any(256));
    if (step % 3 == 0) c[3] = 255;
    if (step % 7 == 0) c[3] = 0;
    gr_color(c[0], c[1], c[2], c[3]);
    if (step % 50 == 0) {
      if (step % 100 == 0) c[1] = c[2] = c[0];
      gr_color(c[0], c[1], c[2], c[3]);
      gr_fill_screen();
      model.fill_screen(c);
    } else {
      // Mostly on the surface, some whole rows, some past an edge or empty.
      int x1 = any(70) - 3, y1 = any(52) - 2, x2 = x1 + any(70), y2 = y1 + any(30);
      if (step % 5 == 0) x1 = 0, x2 = 64;
      gr_fill(x1, y1, x2, y2);
      model.fill(c, x1, y1, x2, y2);
    }
    ASSERT_EQ(std::memcmp(surface->data, model.bytes.data(), model.bytes.size()), 0)
        << "step " << step;
  }
}

// Rows without padding (filled as one run) and rows with bytes past their pixels.
INSTANTIATE_TEST_SUITE_P(Surfaces, FillRows, testing::Values(64 * 4, 64 * 4 + 20));

TEST_F(Graphics, WithoutAnyDisplayDrawingDoesNothing) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(gr_init(), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot open fb0"), std::string::npos) << err;
  EXPECT_EQ(gr_fb_width(), 0);
  EXPECT_EQ(gr_fb_height(), 0);
  EXPECT_EQ(gr_get_backend(), nullptr);
  gr_fill_screen();
  EXPECT_EQ(gr_fill(0, 0, 1, 1), 0);
  gr_draw_point(0, 0);
  EXPECT_EQ(gr_text(0, 10, "abc"), nullptr);
  gr_flip();
}

TEST_F(Graphics, AdfPostsBothBuffersInTurn) {
  display.describe_adf(0, 40, 30);
  display.keep_frames();
  ASSERT_EQ(gr_init(), 0);
  EXPECT_EQ(root.records("display"), (std::vector<std::string>{"adf0 blank off", "adf0 blank on"}));
  const gr_surface* first = gr_get_draw_surface();
  fill(kRed, 0, 0, 40, 30);
  gr_flip();
  const gr_surface* second = gr_get_draw_surface();
  EXPECT_NE(second->data, first->data);
  EXPECT_EQ(htest::Image(display.last_frame()).count(kRed, 0, 0, 40, 30), 40u * 30u);
  fill(kBlue, 0, 0, 1, 1);
  gr_flip();
  EXPECT_EQ(gr_get_draw_surface()->data, first->data);
  const htest::Image frame = display.last_frame();
  EXPECT_EQ(frame.at(0, 0), kBlue);
  EXPECT_EQ(frame.at(1, 0), kRed);  // started from a copy of the shown frame
  EXPECT_EQ(root.records("display").back(), "adf0 post 40x30 RX24 pitch=160");
}

TEST_F(Graphics, AdfWithOneBufferPostsItAgainWithoutCopyingItOntoItself) {
  display.describe_adf(0, 40, 30);
  display.keep_frames();
  root.set_failures({"adf0.buffer1"});
  testing::internal::CaptureStderr();
  ASSERT_EQ(gr_init(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("allocating surface 1 failed: Input/output error"), std::string::npos);
  const gr_surface* surface = gr_get_draw_surface();
  for (int i = 0; i < 3; ++i) {
    fill(i % 2 ? kBlue : kRed, 0, 0, 40, 30);
    gr_flip();
    EXPECT_EQ(gr_get_draw_surface(), surface);
    EXPECT_EQ(display.last_frame().at(39, 29), i % 2 ? kBlue : kRed);
  }
  EXPECT_EQ(display.frame_files().size(), 3u);
}

struct AdfChoice {
  const char* name;
  const char* fail;     // the failing step
  const char* used;     // the device whose posts are recorded
  const char* message;  // on standard error, or ""
};

class AdfDeviceChoice : public Graphics, public testing::WithParamInterface<AdfChoice> {};

TEST_P(AdfDeviceChoice, TakesTheFirstDeviceThatSetsUp) {
  const AdfChoice& c = GetParam();
  display.describe_adf(0, 40, 30);
  display.describe_adf(1, 20, 10);
  root.set_failures({c.fail});
  testing::internal::CaptureStderr();
  ASSERT_EQ(gr_init(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(c.message), std::string::npos) << err;
  gr_flip();
  EXPECT_EQ(root.records("display").back().substr(0, 9), std::string(c.used) + " post");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AdfDeviceChoice,
    testing::Values(
        AdfChoice{"OpenFails", "adf0.open", "adf1", "opening adf device 0 failed: "},
        AdfChoice{"AlreadyAttached", "adf0.attach EALREADY", "adf0", ""},
        AdfChoice{"AttachFails", "adf0.attach", "adf1", "initializing adf device 0 failed"},
        AdfChoice{"InterfaceFails", "adf0.interface EBUSY", "adf1",
                  "initializing adf device 0 failed: Device or resource busy"},
        AdfChoice{"NoFirstBuffer", "adf0.buffer0", "adf1", "allocating surface 0 failed"}),
    [](const testing::TestParamInfo<AdfChoice>& info) { return std::string(info.param.name); });

TEST_F(Graphics, AdfWithoutTheFormatOrWithANarrowPitchFallsBackToTheFrameBuffer) {
  display.describe_adf(0, 40, 30, 0, "RG16");
  display.describe_adf(1, 40, 30, 100);  // rows narrower than 40 pixels
  display.make_fb0(16, 8);
  testing::internal::CaptureStderr();
  ASSERT_EQ(gr_init(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("allocating surface 0 failed: Invalid argument"), std::string::npos);
  EXPECT_EQ(gr_fb_width(), 16);
  EXPECT_EQ(root.records("display").front(), "fb0 pan 0 32");
}

// A pitch that passes the row check but whose buffer an int cannot hold: the device's set-up
// fails like a failed allocation and the next device is used.
TEST_F(Graphics, AdfPitchesBeyondTheIntRangeFailTheirDeviceAndTheNextIsUsed) {
  root.write_file("/.platform/dev/adf0.conf", "mode=40x30\npitch=2147483648\nformats=RX24\n");
  root.write_file("/.platform/dev/adf1.conf", "mode=40x30\npitch=4294967295\nformats=RX24\n");
  // Rows of 2^32 - 1 pixels: their bytes overflow 32 bits, and the buffer any file size.
  root.write_file("/.platform/dev/adf2.conf", "mode=4294967295x4294967295\nformats=RX24\n");
  display.describe_adf(3, 20, 10);
  testing::internal::CaptureStderr();
  ASSERT_EQ(gr_init(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* line : {"initializing adf device 0 failed: Invalid argument",
                           "initializing adf device 1 failed: Invalid argument",
                           "initializing adf device 2 failed"}) {
    EXPECT_NE(err.find(line), std::string::npos) << err;
  }
  EXPECT_EQ(gr_fb_width(), 20);
  gr_flip();
  EXPECT_EQ(root.records("display").back(), "adf3 post 20x10 RX24 pitch=80");
  gr_exit();

  // Without a further device the frame buffer is used.
  std::remove(root.path("/.platform/dev/adf2.conf").c_str());
  std::remove(root.path("/.platform/dev/adf3.conf").c_str());
  display.make_fb0(16, 8);
  testing::internal::CaptureStderr();
  ASSERT_EQ(gr_init(), 0);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("allocating surface 0 failed: Invalid argument"),
      std::string::npos);
  EXPECT_EQ(gr_fb_width(), 16);
}

TEST_F(Graphics, AdfListingFailureIsReportedAndTheFrameBufferUsed) {
  display.describe_adf(0, 40, 30);
  display.make_fb0(16, 8);
  root.set_failures({"adf_list ENOMEM"});
  testing::internal::CaptureStderr();
  ASSERT_EQ(gr_init(), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "enumerating adf devices failed: Cannot allocate memory"),
            std::string::npos);
  EXPECT_EQ(gr_fb_width(), 16);
}

TEST_F(Graphics, Rotation180TurnsAdfPostsOnly) {
  root.set_property("ro.sf.hwrotation", "180");
  display.describe_adf(0, 40, 30);
  display.keep_frames();
  ASSERT_EQ(gr_init(), 0);
  EXPECT_EQ(gr_initRotate(), 2);
  fill(kRed, 0, 0, 1, 1);
  fill(kBlue, 39, 0, 40, 1);
  gr_flip();
  const htest::Image frame = display.last_frame();
  EXPECT_EQ(frame.at(39, 29), kRed);
  EXPECT_EQ(frame.at(0, 29), kBlue);
  EXPECT_EQ(frame.count(kBlack, 0, 0, 40, 30), 40u * 30u - 2);
  gr_exit();

  root.write_file("/.platform/dev/adf0.conf", "");
  std::remove(root.path("/.platform/dev/adf0.conf").c_str());
  display.make_fb0(40, 30);
  ASSERT_EQ(gr_init(), 0);
  fill(kRed, 0, 0, 1, 1);
  gr_flip();
  EXPECT_EQ(display.shown_fb0().at(0, 0), kRed);
}

TEST_F(Graphics, Rotation90IsRecordedButDrawsUnrotatedAndUnknownValuesAreReadAgain) {
  root.set_property("ro.sf.hwrotation", "90");
  display.describe_adf(0, 40, 30);
  display.keep_frames();
  ASSERT_EQ(gr_init(), 0);
  EXPECT_EQ(gr_initRotate(), 1);
  fill(kRed, 0, 0, 1, 1);
  gr_flip();
  EXPECT_EQ(display.last_frame().at(0, 0), kRed);
  gr_exit();

  root.set_property("ro.sf.hwrotation", "x");
  EXPECT_EQ(gr_initRotate(), -1);
  root.set_property("ro.sf.hwrotation", "270");
  EXPECT_EQ(gr_initRotate(), 3);
  root.set_property("ro.sf.hwrotation", "0");
  EXPECT_EQ(gr_initRotate(), 3);  // kept once known
}

}  // namespace
