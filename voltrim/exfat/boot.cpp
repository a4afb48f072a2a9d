// Main and backup boot regions: checksum and verification.
#include "exfat.h"

#include <cstring>

int64_t exfat_verify_boot_region(const ExfatDevice& dev, uint8_t* sector, uint32_t sector_size,
                                 int region) {
  const uint64_t base = uint64_t(region ? EXFAT_BOOT_REGION_SECTORS : 0) * sector_size;
  std::vector<uint8_t> data(size_t(sector_size) * 11);
  exfat_device_read(dev, data.data(), data.size(), base);
  uint32_t sum = 0;
  for (int s = 0; s < 11; ++s) {
    const uint8_t* p = data.data() + size_t(s) * sector_size;
    for (uint32_t i = 0; i < sector_size; ++i) {
      if (s == 0 && (i == 106 || i == 107 || i == 112)) continue;
      sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + p[i];
    }
  }
  exfat_device_read(dev, sector, sector_size, base + uint64_t(11) * sector_size);
  for (uint32_t i = 0; i < sector_size / 4; ++i) {
    uint32_t word = base::load_le32(sector + 4 * i);
    if (word != sum) {
      exfat_log_error("invalid VBR_%d checksum 0x%x (expected 0x%x)", region, sum, word);
      return -1;
    }
  }
  // the boot sector's must-be-zero field keeps other file systems from taking the volume
  for (int i = 11; i < 64; ++i) {
    if (data[size_t(i)] != 0) {
      exfat_log_error("invalid VBR_%d: must-be-zero byte %d is 0x%x", region, i, data[size_t(i)]);
      return -1;
    }
  }
  return sum;
}
