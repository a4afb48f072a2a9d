// The frames the display keeps: each presentation written as a PNG file a person can open, with
// exactly the pixels the program drew.
#include "platform/adf.h"
#include "platform/device_ioctl.h"
#include "platform/display.h"
#include "platform/handset_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fb.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "htest/display.h"
#include "htest/handset_root.h"

namespace {

// A frame of width × height 4-byte pixels, rows row_bytes apart: pixel (x, y) has the bytes
// seed + 16x + y, 100 + x, 200 + y; the fourth byte and any padding are 0xEE.
std::vector<uint8_t> drawn(int width, int height, size_t row_bytes, int seed) {
  std::vector<uint8_t> pixels(row_bytes * height, 0xEE);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = pixels.data() + y * row_bytes + 4 * x;
      p[0] = static_cast<uint8_t>(seed + 16 * x + y);
      p[1] = static_cast<uint8_t>(100 + x);
      p[2] = static_cast<uint8_t>(200 + y);
    }
  }
  return pixels;
}

// The picture a kept frame of drawn(width, height, _, seed) must show.
htest::Image expected(int width, int height, int seed) {
  htest::Image image{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.rgb.push_back(static_cast<uint8_t>(seed + 16 * x + y));
      image.rgb.push_back(static_cast<uint8_t>(100 + x));
      image.rgb.push_back(static_cast<uint8_t>(200 + y));
    }
  }
  return image;
}

void expect_picture(const htest::Image& got, const htest::Image& want) {
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.rgb, want.rgb);
}

uint32_t be32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

// What a PNG file says of its layout: the header's fields and, for 8-bit RGB, the filter byte
// that starts each row of the inflated image data.
struct PngLayout {
  uint32_t width = 0, height = 0;
  int bit_depth = -1, colour_type = -1, interlace = -1;
  std::vector<int> row_filters;
};

PngLayout png_layout(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PngLayout layout;
  if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return layout;
  std::string data;
  for (size_t at = 8; at + 12 <= bytes.size();) {
    const uint32_t length = be32(bytes, at);
    const std::string type = bytes.substr(at + 4, 4);
    if (at + 12 + length > bytes.size()) break;
    const std::string body = bytes.substr(at + 8, length);
    if (type == "IHDR" && length == 13) {
      layout.width = be32(body, 0);
      layout.height = be32(body, 4);
      layout.bit_depth = static_cast<uint8_t>(body[8]);
      layout.colour_type = static_cast<uint8_t>(body[9]);
      layout.interlace = static_cast<uint8_t>(body[12]);
    } else if (type == "IDAT") {
      data += body;
    }
    at += 12 + length;
  }
  if (layout.bit_depth != 8 || layout.colour_type != 2 || layout.interlace != 0) return layout;
  const size_t row = 1 + 3 * static_cast<size_t>(layout.width);
  std::vector<uint8_t> raw(row * layout.height);
  uLongf size = raw.size();
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()) !=
          Z_OK ||
      size != raw.size()) {
    return layout;
  }
  for (size_t y = 0; y < layout.height; ++y) layout.row_filters.push_back(raw[y * row]);
  return layout;
}

class Frames : public htest::HandsetTest {
 protected:
  htest::Display display{root};
};

TEST_F(Frames, WrittenAsEightBitRgbFromTheFirstThreeBytesOfEachPixel) {
  display.keep_frames();
  const std::vector<uint8_t> pixels = drawn(5, 3, 24, 1);  // 4 bytes of padding a row
  platform::write_frame(pixels.data(), 5, 3, 24);

  const std::vector<std::string> files = display.frame_files();
  ASSERT_EQ(files.size(), 1u);
  const PngLayout layout = png_layout(files[0]);
  EXPECT_EQ(layout.width, 5u);
  EXPECT_EQ(layout.height, 3u);
  EXPECT_EQ(layout.bit_depth, 8);
  EXPECT_EQ(layout.colour_type, 2);  // RGB, no alpha
  EXPECT_EQ(layout.interlace, 0);
  EXPECT_EQ(layout.row_filters, std::vector<int>(3, 0));
  expect_picture(htest::Display::read_png(files[0]), expected(5, 3, 1));
}

TEST_F(Frames, KeptOnlyInTheFramesFolderNumberedInOrder) {
  const std::vector<uint8_t> first = drawn(2, 2, 8, 10), second = drawn(2, 2, 8, 20);
  EXPECT_FALSE(platform::keeping_frames());
  platform::write_frame(first.data(), 2, 2, 8);
  EXPECT_FALSE(root.exists("/.platform/frames"));

  root.write_file("/.platform/frames", "");  // a file, not a folder
  EXPECT_FALSE(platform::keeping_frames());
  platform::write_frame(first.data(), 2, 2, 8);
  EXPECT_EQ(root.read_file("/.platform/frames"), "");
  std::filesystem::remove(root.path("/.platform/frames"));

  display.keep_frames();
  EXPECT_TRUE(platform::keeping_frames());
  platform::write_frame(first.data(), 0, 2, 8);  // nothing to show
  platform::write_frame(first.data(), 2, 0, 8);
  EXPECT_TRUE(display.frame_files().empty());
  platform::write_frame(first.data(), 2, 2, 8);
  platform::write_frame(second.data(), 2, 2, 8);

  const std::vector<std::string> files = display.frame_files();
  ASSERT_EQ(files.size(), 2u);
  // Numbered per process: the first may follow frames of earlier tests, the second follows it.
  unsigned number = 0;
  ASSERT_EQ(std::sscanf(std::filesystem::path(files[0]).filename().c_str(), "%06u.png", &number),
            1);
  char name[16];
  std::snprintf(name, sizeof name, "%06u.png", number);
  EXPECT_EQ(std::filesystem::path(files[0]).filename().string(), name);
  std::snprintf(name, sizeof name, "%06u.png", number + 1);
  EXPECT_EQ(std::filesystem::path(files[1]).filename().string(), name);
  expect_picture(htest::Display::read_png(files[0]), expected(2, 2, 10));
  expect_picture(htest::Display::read_png(files[1]), expected(2, 2, 20));
}

TEST_F(Frames, EveryPresentationIsKeptAsTheScreenShowsIt) {
  display.make_fb0(4, 3);  // two screens of 4 × 3, 16 bytes a line
  display.keep_frames();
  base::unique_fd fb(platform::device_open(root.path("/dev/graphics/fb0").c_str(), O_RDWR));
  ASSERT_TRUE(fb.valid());

  // A pan shows the second screen.
  const std::vector<uint8_t> screen = drawn(4, 3, 16, 30);
  ASSERT_EQ(pwrite(fb.get(), screen.data(), screen.size(), 3 * 16), 48);
  fb_var_screeninfo var{};
  ASSERT_EQ(platform::device_ioctl(fb.get(), FBIOGET_VSCREENINFO, &var), 0);
  var.yoffset = 3;
  ASSERT_EQ(platform::device_ioctl(fb.get(), FBIOPAN_DISPLAY, &var), 0);

  // A single-buffered program draws into the shown screen and says so.
  const std::vector<uint8_t> redrawn = drawn(4, 3, 16, 60);
  ASSERT_EQ(pwrite(fb.get(), redrawn.data(), redrawn.size(), 3 * 16), 48);
  platform::fb_frame_shown(fb.get());

  // An ADF post shows its buffer from the offset, rows a pitch apart.
  root.write_file("/.platform/dev/adf0.conf", "mode=4x3\npitch=20\noffset=8\n");
  adf_device dev;
  ASSERT_EQ(adf_device_open(0, O_RDWR, &dev), 0);
  base::unique_fd interface(adf_interface_open(&dev, 0, O_RDWR));
  ASSERT_TRUE(interface.valid());
  uint32_t offset = 0, pitch = 0;
  const uint32_t rx24 = adf_fourcc('R', 'X', '2', '4');
  base::unique_fd buffer(
      adf_interface_simple_buffer_alloc(interface.get(), 4, 3, rx24, &offset, &pitch));
  ASSERT_TRUE(buffer.valid());
  ASSERT_EQ(offset, 8u);
  ASSERT_EQ(pitch, 20u);
  const std::vector<uint8_t> posted = drawn(4, 3, 20, 90);
  ASSERT_EQ(pwrite(buffer.get(), posted.data(), posted.size(), 8), 60);
  base::unique_fd fence(adf_interface_simple_post(interface.get(), 0, 4, 3, rx24, buffer.get(),
                                                  offset, pitch, -1));
  EXPECT_TRUE(fence.valid());
  adf_device_close(&dev);

  const std::vector<std::string> files = display.frame_files();
  ASSERT_EQ(files.size(), 3u);
  expect_picture(htest::Display::read_png(files[0]), expected(4, 3, 30));
  expect_picture(htest::Display::read_png(files[1]), expected(4, 3, 60));
  expect_picture(htest::Display::read_png(files[2]), expected(4, 3, 90));
}

}  // namespace
