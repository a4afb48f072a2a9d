// Shared helpers of the checker's tests: temporary images, in-process and real runs.
#pragma once

#include "image_builder.h"
#include "run_capture.h"

#include <htest/handset_root.h>

#include <string>
#include <vector>

namespace vtest {

std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& data);

// A temporary folder with image files in it.
class ImageTest : public htest::HandsetTest {
 protected:
  std::string image_path(const std::string& name = "volume.img") const {
    return (root.dir() / name).string();
  }
  // Builds and writes the image; returns its path.
  std::string write_image(ImageBuilder& builder, const std::string& name = "volume.img") {
    if (builder.data().empty()) builder.build();
    builder.write(image_path(name));
    return image_path(name);
  }
  VoltrimRun check(const std::string& path, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = options;
    args.push_back(path);
    return voltrim_run_captured(args);
  }
};

// Lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);
bool has_line(const std::string& text, const std::string& line);

// A small volume with a few directories and files of each layout.
ImageBuilder sample_volume(Geometry geometry = {});

// Runs mkfs.exfat on a new file of the given size; false when the formatter is missing.
bool make_mkfs_image(const std::string& path, uint64_t bytes, const std::string& cluster_size);

}  // namespace vtest
