// Spare picture buffers of a codec: a picture made by the codec goes back here once its
// bytes have been copied out, so the next one neither allocates nor clears memory. A buffer
// is either handed out (owned by its taker) or held here, never both; the pool keeps at most
// its limit and frees what comes back beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform::media {

class PicturePool {
 public:
  explicit PicturePool(size_t limit) : limit_(limit) {}

  // A spare buffer with the size and bytes it came back with, or an empty one when none is
  // spare: resizing it to the size it had costs nothing.
  std::vector<uint8_t> take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<uint8_t> picture = std::move(spare_.back());
    spare_.pop_back();
    return picture;
  }

  // Takes a buffer back; one without storage, or one over the limit, is let go.
  void give(std::vector<uint8_t>&& picture) {
    std::vector<uint8_t> dropped = std::move(picture);  // the caller's is empty either way
    if (dropped.capacity() == 0) return;
    std::lock_guard lock(mutex_);
    if (spare_.size() < limit_) spare_.push_back(std::move(dropped));
  }

  size_t spare() const {
    std::lock_guard lock(mutex_);
    return spare_.size();
  }

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> spare_;
};

}  // namespace platform::media
