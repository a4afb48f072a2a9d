/*
 * Counts strong and weak references in a separate heap block, so the block can outlive the object.
 * Every strong reference also holds a weak one, and the object itself holds one more. The last
 * strong release deletes the object; the last weak release deletes the block.
 */
#include "utils/RefBase.h"

namespace android {

namespace {
// The strong count before the first strong reference: tells "never held" from "released".
constexpr int32_t kInitialStrong = 1 << 28;
}  // namespace

RefBase::RefBase() : refs_(new weakref_type(this)) { refs_->strong_.store(kInitialStrong); }

RefBase::~RefBase() { refs_->decWeak(this); }

void RefBase::incStrong(const void* id) const {
  refs_->incWeak(id);
  const int32_t c = refs_->strong_.fetch_add(1, std::memory_order_relaxed);
  // The count now stands at kInitialStrong + 1; taking the bias off leaves 1 before onFirstRef
  // runs.
  if (c == kInitialStrong) {
    refs_->strong_.fetch_sub(kInitialStrong, std::memory_order_relaxed);
    const_cast<RefBase*>(this)->onFirstRef();
  }
}

void RefBase::decStrong(const void* id) const {
  // Copied because refs_ cannot be read after the delete; the weak reference taken in incStrong
  // keeps the block alive until the decWeak below.
  weakref_type* const refs = refs_;
  // acq_rel: the last owner sees every other owner's writes before it deletes.
  const int32_t c = refs->strong_.fetch_sub(1, std::memory_order_acq_rel);
  if (c == 1) {
    auto* self = const_cast<RefBase*>(this);
    self->onLastStrongRef(id);
    delete self;
  }
  refs->decWeak(id);
}

int32_t RefBase::getStrongCount() const {
  const int32_t c = refs_->strong_.load(std::memory_order_relaxed);
  return c == kInitialStrong ? 0 : c;
}

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
  refs_->incWeak(id);
  return refs_;
}

void RefBase::weakref_type::incWeak(const void*) { weak_.fetch_add(1, std::memory_order_relaxed); }

void RefBase::weakref_type::decWeak(const void*) {
  if (weak_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool RefBase::weakref_type::attemptIncStrong(const void* id) {
  incWeak(id);
  int32_t c = strong_.load(std::memory_order_relaxed);
  // A failed exchange reloads c, so a count that drops to 0 ends the loop. An object never held
  // passes too, its count being kInitialStrong.
  while (c > 0) {
    if (strong_.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) break;
  }
  if (c <= 0) {
    decWeak(id);
    return false;
  }
  if (c == kInitialStrong) {
    strong_.fetch_sub(kInitialStrong, std::memory_order_relaxed);
    base_->onFirstRef();
  }
  return true;
}

}  // namespace android
