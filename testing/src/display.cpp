/*
 * Builds the simulated screen devices under a handset root as plain files and turns what a program
 * drew there back into RGB images. The make and describe methods write a conf file, and fb0's
 * memory file too, before the program runs. Afterwards fb0_rows rereads that same conf to find its
 * way through the memory, shown_fb0 adds the offset of the recorded pan, and last_frame decodes a
 * kept PNG. Display holds no pixels itself: each call reads the files as they are at that moment.
 */
#include "htest/display.h"

#include <png.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "htest/files.h"

namespace htest {

// Pixels are packed three bytes each, row after row: with width 480, (2, 1) starts at byte (480 +
// 2) * 3 = 1446. Keep x below width, since at() checks only the end of the whole buffer.
Rgb Image::at(int x, int y) const {
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return Rgb{rgb.at(i), rgb.at(i + 1), rgb.at(i + 2)};
}

// The right and bottom edges are excluded: (0, 0, 10, 2) looks at 20 pixels, and an empty
// rectangle counts 0.
size_t Image::count(Rgb colour, int x1, int y1, int x2, int y2) const {
  size_t n = 0;
  for (int y = y1; y < y2; ++y) {
    for (int x = x1; x < x2; ++x) n += at(x, y) == colour;
  }
  return n;
}

void Display::make_fb0(int xres, int yres, int screens, int bits_per_pixel, int line_length,
                       size_t memory) const {
  // Zero means derive it: 480x800 with 2 screens gives 1920-byte lines and 3072000 bytes of
  // memory. A given memory size is used as it is, whatever screens says.
  if (line_length == 0) line_length = xres * 4;
  if (memory == 0) memory = static_cast<size_t>(line_length) * yres * screens;
  root_.write_file("/dev/graphics/fb0", std::string(memory, '\0'));
  std::ostringstream conf;
  conf << "xres=" << xres << "\nyres=" << yres << "\nbits_per_pixel=" << bits_per_pixel
       << "\nline_length=" << line_length << "\n";
  root_.write_file("/.platform/dev/graphics/fb0.conf", conf.str());
}

void Display::describe_adf(int n, int w, int h, int pitch, const std::string& formats) const {
  // Zero pitch means unpadded rows of four-byte pixels, so width 1080 gives 4320.
  if (pitch == 0) pitch = w * 4;
  std::ostringstream conf;
  conf << "mode=" << w << "x" << h << "\npitch=" << pitch << "\noffset=0\nformats=" << formats
       << "\n";
  root_.write_file("/.platform/dev/adf" + std::to_string(n) + ".conf", conf.str());
}

void Display::keep_frames() const { root_.make_dir("/.platform/frames"); }

std::string Display::fb0_memory() const { return root_.read_file("/dev/graphics/fb0"); }

// start is a byte offset, not a row number.
Image Display::fb0_rows(size_t start) const {
  const std::string conf = root_.read_file("/.platform/dev/graphics/fb0.conf");
  int xres = 0, yres = 0, line = 0;
  std::istringstream in(conf);
  std::string l;
  while (std::getline(in, l)) {
    if (l.starts_with("xres=")) xres = std::stoi(l.substr(5));
    if (l.starts_with("yres=")) yres = std::stoi(l.substr(5));
    if (l.starts_with("line_length=")) line = std::stoi(l.substr(12));
  }
  const std::string memory = fb0_memory();
  Image image{xres, yres, std::vector<uint8_t>(static_cast<size_t>(xres) * yres * 3)};
  // Whole lines must fit, padding included, so the copy below needs no further checks.
  if (start + static_cast<size_t>(yres) * line > memory.size()) {
    throw std::runtime_error("fb0 rows past the memory");
  }
  uint8_t* to = image.rgb.data();
  for (int y = 0; y < yres; ++y) {
    const char* from = memory.data() + start + static_cast<size_t>(y) * line;
    // Takes the first three bytes of every four-byte pixel as red, green and blue and skips the
    // fourth; starting each row from line also skips padding.
    for (int x = 0; x < xres; ++x, from += 4, to += 3) {
      to[0] = static_cast<uint8_t>(from[0]);
      to[1] = static_cast<uint8_t>(from[1]);
      to[2] = static_cast<uint8_t>(from[2]);
    }
  }
  return image;
}

Image Display::shown_fb0() const {
  size_t yoffset = 0;
  for (const std::string& record : root_.records("display")) {
    std::istringstream in(record);
    std::string node, what;
    size_t offset = 0;
    // The last fb0 pan wins; records of other nodes or shapes are passed over, and with no pan the
    // first screen is shown.
    if (in >> node >> what >> offset && node == "fb0" && what == "pan") yoffset = offset;
  }
  const std::string conf = root_.read_file("/.platform/dev/graphics/fb0.conf");
  const size_t at = conf.find("line_length=");
  const size_t line = at == std::string::npos ? 0 : std::stoul(conf.substr(at + 12));
  // The pan counts rows, fb0_rows wants bytes: row 800 with 1920-byte lines starts at 1536000.
  return fb0_rows(yoffset * line);
}

std::vector<std::string> Display::frame_files() const {
  std::vector<std::string> files;
  const std::filesystem::path dir = root_.path("/.platform/frames");
  if (!std::filesystem::is_directory(dir)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files.push_back(entry.path().string());
  }
  // Directory order is unspecified; last_frame relies on this sort and takes the greatest name.
  std::sort(files.begin(), files.end());
  return files;
}

Image Display::last_frame() const {
  const std::vector<std::string> files = frame_files();
  if (files.empty()) throw std::runtime_error("no frame kept");
  return read_png(files.back());
}

Image Display::read_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    throw std::runtime_error("cannot read " + path + ": " + image.message);
  }
  // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from it; libpng then
  // converts any input to this layout.
  image.format = PNG_FORMAT_RGB;
  Image out{static_cast<int>(image.width), static_cast<int>(image.height),
            std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    throw std::runtime_error("cannot decode " + path + ": " + image.message);
  }
  return out;
}

}  // namespace htest
