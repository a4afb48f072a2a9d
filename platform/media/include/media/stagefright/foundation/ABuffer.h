// A media buffer: owned bytes of a fixed capacity, a range (offset and size) within them that
// holds the payload, and a message of meta data that travels with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "utils/RefBase.h"

namespace android {

class AMessage;

class ABuffer : public RefBase {
 public:
  // capacity 0, or an allocation that fails, leaves the buffer without storage: base() is null.
  explicit ABuffer(size_t capacity);

  uint8_t* base() { return bytes_.get(); }
  uint8_t* data() { return bytes_ ? bytes_.get() + offset_ : nullptr; }
  size_t capacity() const { return capacity_; }
  size_t size() const { return size_; }
  size_t offset() const { return offset_; }

  // The range must lie within the capacity; a range outside it is a programming error and
  // ends the process, as the platform's checked range does.
  void setRange(size_t offset, size_t size);

  // The buffer's meta data, created empty on first use.
  sp<AMessage> meta();

 protected:
  ~ABuffer() override;

 private:
  // Gives the bytes back the way they were had: to the heap, or unmapped.
  struct Free {
    size_t mapped = 0;  // bytes mapped on huge pages; 0 for the heap
    void operator()(uint8_t* bytes) const;
  };
  static std::unique_ptr<uint8_t[], Free> allocate(size_t capacity);

  std::unique_ptr<uint8_t[], Free> bytes_;
  size_t capacity_ = 0;
  size_t offset_ = 0;
  size_t size_ = 0;
  sp<AMessage> meta_;
};

}  // namespace android
