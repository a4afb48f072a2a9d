// The display of a simulated handset: the frame buffer fb0 (a memory file and its
// description), ADF device descriptions, and the frames the stand-ins keep as PNG files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "htest/handset_root.h"

namespace htest {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// An RGB picture, 3 bytes a pixel, rows one after another.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(int x, int y) const;
  // How many pixels of the rectangle [x1, x2) × [y1, y2) have this colour.
  size_t count(Rgb colour, int x1, int y1, int x2, int y2) const;
};

class Display {
 public:
  explicit Display(const HandsetRoot& root) : root_(root) {}

  // fb0 at "/dev/graphics/fb0": a memory file of `memory` bytes (default: `screens` screens)
  // described as xres × yres with the given pixel size and line length (default xres × 4).
  void make_fb0(int xres, int yres, int screens = 2, int bits_per_pixel = 32, int line_length = 0,
                size_t memory = 0) const;
  // ADF device n with one mode; pitch default w × 4.
  void describe_adf(int n, int w, int h, int pitch = 0, const std::string& formats = "RX24") const;
  // Makes the stand-ins keep every presented frame.
  void keep_frames() const;

  // The whole fb0 memory file.
  std::string fb0_memory() const;
  // The screen fb0 shows: yres rows from the last pan's offset (0 before any pan).
  Image shown_fb0() const;
  // The rows of fb0 memory from byte offset `start`, as a picture of the described size.
  Image fb0_rows(size_t start) const;
  // The frames kept so far, in order.
  std::vector<std::string> frame_files() const;
  Image last_frame() const;

  static Image read_png(const std::string& path);

 private:
  const HandsetRoot& root_;
};

}  // namespace htest
