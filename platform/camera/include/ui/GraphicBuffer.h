// A graphic buffer: on this host, heap memory of width x height pixels of its format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/Errors.h"
#include "utils/RefBase.h"

namespace android {

using PixelFormat = int32_t;

enum : PixelFormat {
  HAL_PIXEL_FORMAT_RGBA_8888 = 1,
  HAL_PIXEL_FORMAT_RGBX_8888 = 2,
  HAL_PIXEL_FORMAT_RGB_888 = 3,
  HAL_PIXEL_FORMAT_RGB_565 = 4,
  HAL_PIXEL_FORMAT_YCbCr_422_SP = 16,
  HAL_PIXEL_FORMAT_YCrCb_420_SP = 17,  // NV21
  HAL_PIXEL_FORMAT_YCbCr_422_I = 20,
  HAL_PIXEL_FORMAT_BLOB = 33,
  HAL_PIXEL_FORMAT_YCbCr_420_888 = 35,
};

// Bits per pixel of a format: 12 for the 4:2:0 forms (and the opaque 33), 16 for RGB565 and
// 4:2:2, 24 for RGB888, 32 for anything else.
int bitsPerPixel(PixelFormat format);

class GraphicBuffer : public virtual RefBase {
 public:
  GraphicBuffer(uint32_t width, uint32_t height, PixelFormat format, uint32_t usage);

  uint32_t getWidth() const { return width_; }
  uint32_t getHeight() const { return height_; }
  uint32_t getStride() const { return width_; }
  PixelFormat getPixelFormat() const { return format_; }
  uint32_t getUsage() const { return usage_; }
  // The memory: width x height x bits per pixel / 8 bytes.
  size_t size() const { return bytes_.size(); }
  status_t lock(uint32_t usage, void** vaddr);
  status_t unlock() { return NO_ERROR; }

 private:
  ~GraphicBuffer() override = default;
  uint32_t width_, height_;
  PixelFormat format_;
  uint32_t usage_;
  std::vector<uint8_t> bytes_;
};

}  // namespace android
