// Firmware image files: the combined image with its tagged entries, the optional 512-byte
// header, reading an image into memory, and the boot-time choice of the firmware path.
#pragma once

#include "manager.h"

#include <cstdint>
#include <memory>

namespace skybridge {

inline constexpr uint32_t kImageHeaderMagic = 0x4E56;
inline constexpr size_t kImageHeaderSize = 512;

// 0 when the record's file is a combined image (it begins with "GPSM"), -1 otherwise.
int Tq9_img_mode_judge(const FirmwareImage& image);
// The offset of the combined image's entry for the current mode, or 0.
uint32_t Tq9_get_img_offset(const FirmwareImage& image);

// Reads the record's image: the record's size from the image data (bytes past the end of the
// file are zero). Sets size to the record's size. Returns nothing when the file cannot be
// opened or memory runs out.
std::unique_ptr<uint8_t[]> read_image(uint32_t& size, const FirmwareImage& image);

// Reads "ro.tq9.partition" and "ro.tq9.mode" and "/data/gnss/config/config.xml", and writes
// the firmware path into the firmware record.
void choose_boot_image();

}  // namespace skybridge
