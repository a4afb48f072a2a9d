#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/huge_pages.h"
#include "media/stagefright/foundation/ABuffer.h"
#include "media/stagefright/foundation/AMessage.h"

namespace android {

namespace {

// Buffers of 256 KiB and more (pictures from about 400x300 up) go on huge pages: a codec writes
// its buffers whole, frame after frame, and their first touch would otherwise fault once per
// 4 KiB. Under AddressSanitizer they stay on the heap, where a write past their end is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kHugeFrom = SIZE_MAX;
#else
constexpr size_t kHugeFrom = base::kHugePage / 8;
#endif

}  // namespace

std::unique_ptr<uint8_t[], ABuffer::Free> ABuffer::allocate(size_t capacity) {
  using Bytes = std::unique_ptr<uint8_t[], Free>;
  if (capacity == 0) return Bytes(nullptr, Free{});
  if (capacity < kHugeFrom || capacity > SIZE_MAX - base::kHugePage) {
    return Bytes(new (std::nothrow) uint8_t[capacity], Free{});
  }
  // Whole huge pages, so that all of the buffer can be on them.
  const size_t mapped = (capacity + base::kHugePage - 1) / base::kHugePage * base::kHugePage;
  return Bytes(static_cast<uint8_t*>(base::map_huge(mapped)), Free{mapped});
}

void ABuffer::Free::operator()(uint8_t* bytes) const {
  if (mapped == 0) {
    delete[] bytes;
  } else {
    base::HugeUnmap{mapped}(bytes);
  }
}

ABuffer::ABuffer(size_t capacity)
    : bytes_(allocate(capacity)), capacity_(bytes_ ? capacity : 0), size_(capacity_) {}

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
