#include <cstdio>
#include <cstdlib>
#include <new>

#include "media/stagefright/foundation/ABuffer.h"
#include "media/stagefright/foundation/AMessage.h"

namespace android {

ABuffer::ABuffer(size_t capacity)
    : bytes_(capacity > 0 ? new (std::nothrow) uint8_t[capacity] : nullptr),
      capacity_(bytes_ ? capacity : 0),
      size_(capacity_) {}

ABuffer::~ABuffer() = default;

void ABuffer::setRange(size_t offset, size_t size) {
  if (offset > capacity_ || size > capacity_ - offset) {
    std::fprintf(stderr, "ABuffer::setRange: range %zu+%zu outside capacity %zu\n", offset, size,
                 capacity_);
    std::abort();
  }
  offset_ = offset;
  size_ = size;
}

sp<AMessage> ABuffer::meta() {
  if (!meta_) meta_ = new AMessage;
  return meta_;
}

}  // namespace android
