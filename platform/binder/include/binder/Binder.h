// The local side of a binder object: transactions arrive at onTransact on a binder thread.
#pragma once

#include "binder/IBinder.h"

namespace android {

class BBinder : public IBinder {
 public:
  BBinder() = default;

  // Empty unless a derived interface names itself.
  const String16& getInterfaceDescriptor() const override;
  status_t pingBinder() override { return NO_ERROR; }
  // Writes nothing.
  status_t dump(int fd, const std::vector<String16>& args) override;
  // Rewinds the data and hands the transaction to onTransact.
  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) final;
  BBinder* localBinder() override { return this; }

 protected:
  ~BBinder() override = default;
  // Answers ping, interface and dump; anything else is UNKNOWN_TRANSACTION.
  virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0);
};

}  // namespace android
