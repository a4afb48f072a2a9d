// A block of memory handed from a service to a client (a camera frame). On this host the bytes
// are the object's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/RefBase.h"

namespace android {

class IMemory : public virtual RefBase {
 public:
  virtual void* pointer() const = 0;
  virtual size_t size() const = 0;

 protected:
  ~IMemory() override = default;
};

// Memory that holds a copy of its bytes.
class MemoryBase : public IMemory {
 public:
  explicit MemoryBase(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void* pointer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  size_t size() const override { return bytes_.size(); }

 private:
  ~MemoryBase() override = default;
  std::vector<uint8_t> bytes_;
};

}  // namespace android
