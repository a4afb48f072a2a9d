// The scheduling policy interface and its binder stub.
#pragma once

#include <cstdint>

#include "binder/Binder.h"
#include "binder/IInterface.h"

namespace schedpolicyd {

// Transaction 1: interface token, then pid, tid and priority; the reply stays empty.
class ISchedulingPolicyService : public android::IInterface {
 public:
  enum : uint32_t { APPLY_THREAD_PRIORITY = android::IBinder::FIRST_CALL_TRANSACTION };

  // "android.os.ISchedulingPolicyService", made when the program starts.
  static const android::String16& descriptor();
  virtual const android::String16& getInterfaceDescriptor() const;
  // 0 on success, -1 on refusal or failure.
  virtual int applyThreadPriority(int32_t pid, int32_t tid, int32_t prio) = 0;

 protected:
  ~ISchedulingPolicyService() override = default;
};

// The binder side of the interface: the object is its own binder.
class BnSchedulingPolicyService : public ISchedulingPolicyService, public android::BBinder {
 public:
  const android::String16& getInterfaceDescriptor() const override;
  // This object (strongly held) for the interface's descriptor, else nothing.
  android::sp<android::IInterface> queryLocalInterface(
      const android::String16& descriptor) override;

 protected:
  ~BnSchedulingPolicyService() override = default;
  android::IBinder* onAsBinder() override;
  // Code 1 is answered with 0 and nothing done; other codes go to the binder base.
  android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                               uint32_t flags) override;
};

}  // namespace schedpolicyd
