#include "binder/Binder.h"

#include "binder/IInterface.h"
#include "binder/Parcel.h"

namespace android {

namespace {

// Appends one String16 argument (a null one as empty); false, with nothing appended, when the
// data holds no whole argument. Every argument read takes at least one word of the data.
bool read_argument(const Parcel& data, std::vector<String16>* args) {
  const size_t at = data.dataPosition();
  String16 arg;
  if (data.readString16(&arg) == NO_ERROR) {
    args->push_back(std::move(arg));
    return true;
  }
  data.setDataPosition(at);
  int32_t length = 0;
  if (data.readInt32(&length) != NO_ERROR || length != -1) return false;
  args->emplace_back();
  return true;
}

}  // namespace

sp<IInterface> IBinder::queryLocalInterface(const String16& /*descriptor*/) { return nullptr; }

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
  if (iface == nullptr) return nullptr;
  return const_cast<IInterface*>(iface)->onAsBinder();
}

const String16& BBinder::getInterfaceDescriptor() const {
  static const String16 empty;
  return empty;
}

status_t BBinder::dump(int /*fd*/, const std::vector<String16>& /*args*/) { return NO_ERROR; }

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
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
      const int fd = data.readFileDescriptor();
      const int32_t argc = data.readInt32();
      std::vector<String16> args;
      // The count is the sender's word: the list ends at the first argument that is not there.
      for (int32_t i = 0; i < argc; ++i) {
        if (!read_argument(data, &args)) break;
      }
      return dump(fd, args);
    }
    default:
      return UNKNOWN_TRANSACTION;
  }
}

}  // namespace android
