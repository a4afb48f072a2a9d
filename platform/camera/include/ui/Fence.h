// A buffer fence. On this host every fence is signalled already.
#pragma once

#include "utils/Errors.h"
#include "utils/RefBase.h"

namespace android {

class Fence : public virtual RefBase {
 public:
  Fence() = default;
  status_t wait(int /*timeoutMs*/) const { return NO_ERROR; }
  bool isValid() const { return false; }
  // The shared fence that stands for "no fence".
  static const sp<Fence> NO_FENCE;

 private:
  ~Fence() override = default;
};

}  // namespace android
