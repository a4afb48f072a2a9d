// libFuzzer entry point: each input is a volume image, checked once without and once with
// "-R". Built with -DHANDSET_FUZZ=ON and clang (see voltrim/README.md).
#include "image_builder.h"
#include "run_capture.h"

#include <htest/files.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Gives a mutated image a valid boot region checksum (and the same backup region), so that
// mutations reach the FAT and the directories instead of stopping at the checksum.
void seal_boot_regions(std::vector<uint8_t>& image) {
  const size_t region = 12 * 512;
  if (image.size() < 2 * region || image[108] != 9) return;
  vtest::fill_boot_checksum(image.data(), 512);
  std::copy_n(image.begin(), region, image.begin() + region);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  std::vector<uint8_t> image(input, input + size);
  seal_boot_regions(image);
  htest::TempDir dir;
  const std::string path = dir.file("volume.img");
  htest::write_file(path, std::string(image.begin(), image.end()));
  voltrim_run_captured({path});
  voltrim_run_captured({"-R", path});
  return 0;
}
