/*
 * Backs graphic buffers with ordinary memory sized by pixel format, and defines the shared
 * no-fence object and the buffer queue's interface name.
 */
#include "binder/IMemory.h"
#include "gui/IGraphicBufferProducer.h"
#include "ui/Fence.h"
#include "ui/GraphicBuffer.h"

namespace android {

int bitsPerPixel(PixelFormat format) {
  switch (format) {
    case HAL_PIXEL_FORMAT_YCrCb_420_SP:
    case HAL_PIXEL_FORMAT_BLOB:
    case HAL_PIXEL_FORMAT_YCbCr_420_888:
      return 12;
    case HAL_PIXEL_FORMAT_RGB_565:
    case HAL_PIXEL_FORMAT_YCbCr_422_SP:
    case HAL_PIXEL_FORMAT_YCbCr_422_I:
      return 16;
    case HAL_PIXEL_FORMAT_RGB_888:
      return 24;
    default:
      return 32;
  }
}

// Bits are multiplied out before the division by 8: 4 x 2 at 12 bits gives 12 bytes, and 1 x 1
// gives 1, rounded down.
GraphicBuffer::GraphicBuffer(uint32_t width, uint32_t height, PixelFormat format, uint32_t usage)
    : width_(width),
      height_(height),
      format_(format),
      usage_(usage),
      bytes_(static_cast<size_t>(width) * height * static_cast<size_t>(bitsPerPixel(format)) / 8) {}

// The pointer leads into the buffer's own bytes and must not outlive it.
status_t GraphicBuffer::lock(uint32_t /*usage*/, void** vaddr) {
  *vaddr = bytes_.data();
  return NO_ERROR;
}

const sp<Fence> Fence::NO_FENCE(new Fence());

const String16& IGraphicBufferProducer::descriptor() {
  static const String16 name("android.gui.IGraphicBufferProducer");
  return name;
}

}  // namespace android
