/*
 * Default behaviour of a local service object and its interface. transact() wraps each call to
 * onTransact() in parcel rewinds, and onTransact() answers the built-in ping, interface and dump
 * codes and rejects any other with UNKNOWN_TRANSACTION.
 */
#include "binder/Binder.h"

#include "binder/IInterface.h"
#include "binder/Parcel.h"

namespace android {

sp<IInterface> IBinder::queryLocalInterface(const String16& /*descriptor*/) { return nullptr; }

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
  if (iface == nullptr) return nullptr;
  return const_cast<IInterface*>(iface)->onAsBinder();
}

const String16& BBinder::getInterfaceDescriptor() const {
  // Static because the function returns a reference, which must outlive the call.
  static const String16 empty;
  return empty;
}

status_t BBinder::dump(int /*fd*/, const std::vector<String16>& /*args*/) { return NO_ERROR; }

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  // The position may still be where the caller stopped writing, so reading has to restart at the
  // front.
  data.setDataPosition(0);
  const status_t status = onTransact(code, data, reply, flags);
  if (reply != nullptr) reply->setDataPosition(0);
  return status;
}

status_t BBinder::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/) {
  switch (code) {
    case PING_TRANSACTION:
      return pingBinder();
    case INTERFACE_TRANSACTION:
      if (reply != nullptr) reply->writeString16(getInterfaceDescriptor());
      return NO_ERROR;
    case DUMP_TRANSACTION: {
      // The reads must follow the order in which the sender wrote: descriptor, count, strings. A
      // zero or negative count gives an empty argument list.
      const int fd = data.readFileDescriptor();
      const int32_t argc = data.readInt32();
      std::vector<String16> args;
      // Every argument takes at least one word: a count beyond the data ends with it.
      for (int32_t i = 0; i < argc && data.dataAvail() > 0; ++i) {
        args.push_back(data.readString16());
      }
      return dump(fd, args);
    }
    default:
      return UNKNOWN_TRANSACTION;
  }
}

}  // namespace android
