// Rotation and mirroring of camera frames, on 2- and 4-byte pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "camera/camera.h"
#include "htest/log_capture.h"

namespace linecheck {
namespace {

// A 3 × 2 image "a b c / d e f" with distinct pixels of the size under test.
std::vector<unsigned char> image_of(const std::vector<uint32_t>& pixels, int pixel_bytes) {
  // Pixels are packed without row padding, so the image's row length is width times pixel_bytes.
  std::vector<unsigned char> bytes(pixels.size() * static_cast<size_t>(pixel_bytes));
  for (size_t i = 0; i < pixels.size(); ++i) {
    // Copies just the first pixel_bytes bytes of each value in memory. On a little-endian machine
    // a 2-byte pixel made from 0x0A0B0C01 is 01 0C.
    std::memcpy(bytes.data() + i * static_cast<size_t>(pixel_bytes), &pixels[i],
                static_cast<size_t>(pixel_bytes));
  }
  return bytes;
}

// The six values differ in their lowest byte, so they stay distinct when a 2-byte pixel drops the
// upper half.
constexpr uint32_t a = 0x0A0B0C01, b = 0x0A0B0C02, c = 0x0A0B0C03;
constexpr uint32_t d = 0x0D0E0F04, e = 0x0D0E0F05, f = 0x0D0E0F06;

struct RotateCase {
  int degrees;
  int width, height;  // after the rotation
  std::vector<uint32_t> expected;
};

// The parameter is the pixel size in bytes. It reaches the image functions through the shared
// camera object, as their calls here pass no size, so it is put back to 4 after each test.
class PicRotate : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { camera.pixel_bytes = GetParam(); }
  void TearDown() override { camera.pixel_bytes = 4; }
};

TEST_P(PicRotate, MovesEveryPixelWhereItsAngleSends) {
  const int bytes = GetParam();
  // 270 turns the image clockwise: the left column a, d read upwards becomes the top row "d a". 90
  // turns it the other way, so the right column gives "c f". An angle such as 45 copies the image
  // and keeps its size.
  const std::vector<RotateCase> cases = {
      {270, 2, 3, {d, a, e, b, f, c}},
      {90, 2, 3, {c, f, b, e, a, d}},
      {180, 3, 2, {f, e, d, c, b, a}},
      {45, 3, 2, {a, b, c, d, e, f}},
      {0, 3, 2, {a, b, c, d, e, f}},
  };
  const std::vector<unsigned char> source = image_of({a, b, c, d, e, f}, bytes);
  for (const RotateCase& rotation : cases) {
    // No source pixel contains the byte 0xEE, so a byte the rotation fails to write shows up in
    // the comparison.
    std::vector<unsigned char> result(source.size(), 0xEE);
    // Both are inputs and outputs: the call replaces them with the rotated size, so each case
    // starts again from 3 × 2.
    int width = 3, height = 2;
    pic_rotate(result.data(), source.data(), &width, &height, rotation.degrees);
    EXPECT_EQ(width, rotation.width) << rotation.degrees;
    EXPECT_EQ(height, rotation.height) << rotation.degrees;
    EXPECT_EQ(result, image_of(rotation.expected, bytes)) << rotation.degrees;
  }
}

TEST_P(PicRotate, MirrorSwapsEachRowEndForEnd) {
  std::vector<unsigned char> image = image_of({a, b, c, d, e, f}, GetParam());
  pic_mirror(image.data(), 3, 2);
  EXPECT_EQ(image, image_of({c, b, a, f, e, d}, GetParam()));
}

TEST_P(PicRotate, NullImagesAreLoggedAndLeftAlone) {
  htest::LogCapture log;
  std::vector<unsigned char> image = image_of({a, b, c, d, e, f}, GetParam());
  const std::vector<unsigned char> before = image;
  int width = 3, height = 2;
  pic_rotate(image.data(), nullptr, &width, &height, 90);
  pic_rotate(nullptr, image.data(), &width, &height, 270);
  pic_mirror(nullptr, 3, 2);
  EXPECT_EQ(image, before);
  // A refused quarter turn must not swap the sizes either, or the caller would read its untouched
  // image with the wrong row length.
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);
  const auto records = log.records();
  EXPECT_EQ(htest::count_text(records, "FACTORY", "pic_rotate: pic rotate error, data is NULL"),
            2u);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "pic_mirror: pic mirror error, data is NULL"));
}

// Images of several tiles with ragged edges: each pixel lands where the mapping puts it.
TEST_P(PicRotate, LargeImagesFollowTheSameMapping) {
  const int w = 70, h = 45;
  // The 3150 pixels count up from 0x10000, so their low 16 bits alone still tell them apart at 2
  // bytes.
  std::vector<uint32_t> pixels(w * h);
  for (int i = 0; i < w * h; ++i)
    pixels[static_cast<size_t>(i)] = 0x10000u + static_cast<uint32_t>(i);
  const std::vector<unsigned char> source = image_of(pixels, GetParam());
  for (int degrees : {90, 270}) {
    std::vector<uint32_t> expected(pixels.size());
    for (int r = 0; r < h; ++r) {
      for (int col = 0; col < w; ++col) {
        // The output is h wide and w high. Source pixel (0, 0) goes to row 0, column 44 for 270,
        // and to row 69, column 0 for 90, which is index 69 * 45 = 3105.
        const int row_out = degrees == 270 ? col : w - 1 - col;
        const int col_out = degrees == 270 ? h - 1 - r : r;
        expected[static_cast<size_t>(row_out * h + col_out)] =
            pixels[static_cast<size_t>(r * w + col)];
      }
    }
    std::vector<unsigned char> result(source.size());
    int width = w, height = h;
    pic_rotate(result.data(), source.data(), &width, &height, degrees);
    EXPECT_EQ(result, image_of(expected, GetParam())) << degrees;
  }
}

INSTANTIATE_TEST_SUITE_P(PixelBytes, PicRotate, ::testing::Values(2, 4));

}  // namespace
}  // namespace linecheck
