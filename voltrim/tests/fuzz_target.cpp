// libFuzzer entry point: each input is a volume image, checked once without and once with
// "-R". Built only with clang (see voltrim/README.md).
#include "run_capture.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <vector>

namespace {

// Gives a mutated image a valid boot region checksum (and the same backup region), so that
// mutations reach the FAT and the directories instead of stopping at the checksum.
void seal_boot_regions(std::vector<uint8_t>& image) {
  const size_t region = 12 * 512;
  if (image.size() < 2 * region || image[108] != 9) return;
  uint32_t sum = 0;
  for (size_t i = 0; i < 11 * 512; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + image[i];
  }
  for (size_t i = 0; i < 512; i += 4)
    for (int b = 0; b < 4; ++b) image[11 * 512 + i + size_t(b)] = uint8_t(sum >> (8 * b));
  std::copy_n(image.begin(), region, image.begin() + region);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  std::vector<uint8_t> image(input, input + size);
  seal_boot_regions(image);
  const uint8_t* data = image.data();
  char path[] = "/tmp/voltrim-fuzz-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  if (write(fd, data, size) != ssize_t(size)) {
    close(fd);
    unlink(path);
    return 0;
  }
  close(fd);
  voltrim_run_captured({path});
  voltrim_run_captured({"-R", path});
  unlink(path);
  return 0;
}
