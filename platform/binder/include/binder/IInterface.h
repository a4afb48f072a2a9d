// An interface that a binder object implements. A service derives from its interface and from
// BBinder (directly or through BnInterface) and names its binder part in onAsBinder.
#pragma once

#include "binder/Binder.h"

namespace android {

class IInterface : public virtual RefBase {
 public:
  IInterface() = default;
  static sp<IBinder> asBinder(const IInterface* iface);
  static sp<IBinder> asBinder(const sp<IInterface>& iface) { return asBinder(iface.get()); }

 protected:
  ~IInterface() override = default;
  virtual IBinder* onAsBinder() = 0;
};

// The local (native) side of an interface: the object is its own binder.
template <typename INTERFACE>
class BnInterface : public INTERFACE, public BBinder {
 public:
  sp<IInterface> queryLocalInterface(const String16& descriptor) override {
    if (descriptor == INTERFACE::descriptor()) return sp<IInterface>(this);
    return nullptr;
  }
  const String16& getInterfaceDescriptor() const override { return INTERFACE::descriptor(); }

 protected:
  IBinder* onAsBinder() override { return this; }
};

}  // namespace android
