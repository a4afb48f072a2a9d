/*
 * Gives the interface its descriptor and the stub its default binder behaviour. One string
 * constant serves both the descriptor getters and the local lookup, so they cannot disagree. The
 * stub accepts transaction 1 without reading it; a derived service overrides onTransact to do the
 * work.
 */
#include "ISchedulingPolicyService.h"

namespace schedpolicyd {

namespace {
const android::String16 kDescriptor("android.os.ISchedulingPolicyService");
}  // namespace

const android::String16& ISchedulingPolicyService::descriptor() { return kDescriptor; }

const android::String16& ISchedulingPolicyService::getInterfaceDescriptor() const {
  return kDescriptor;
}

const android::String16& BnSchedulingPolicyService::getInterfaceDescriptor() const {
  return kDescriptor;
}

android::sp<android::IInterface> BnSchedulingPolicyService::queryLocalInterface(
    const android::String16& descriptor) {
  // The strong pointer keeps the object alive for as long as the caller holds the result.
  if (descriptor == kDescriptor) return android::sp<android::IInterface>(this);
  return nullptr;
}

android::IBinder* BnSchedulingPolicyService::onAsBinder() { return this; }

android::status_t BnSchedulingPolicyService::onTransact(uint32_t code, const android::Parcel& data,
                                                        android::Parcel* reply, uint32_t flags) {
  if (code == APPLY_THREAD_PRIORITY) return android::NO_ERROR;
  return BBinder::onTransact(code, data, reply, flags);
}

}  // namespace schedpolicyd
