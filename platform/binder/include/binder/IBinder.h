// A binder object: something transactions can be sent to, in this process (BBinder) or in
// another one (BpBinder).
#pragma once

#include <cstdint>
#include <vector>

#include "utils/Errors.h"
#include "utils/RefBase.h"
#include "utils/String16.h"

namespace android {

class BBinder;
class BpBinder;
class IInterface;
class Parcel;

constexpr uint32_t B_PACK_CHARS(char a, char b, char c, char d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

class IBinder : public virtual RefBase {
 public:
  enum : uint32_t {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
    PING_TRANSACTION = B_PACK_CHARS('_', 'P', 'N', 'G'),
    DUMP_TRANSACTION = B_PACK_CHARS('_', 'D', 'M', 'P'),
    INTERFACE_TRANSACTION = B_PACK_CHARS('_', 'N', 'T', 'F'),
    FLAG_ONEWAY = 0x00000001,
  };

  // The local interface object when this binder lives in this process and implements it.
  virtual sp<IInterface> queryLocalInterface(const String16& descriptor);
  virtual const String16& getInterfaceDescriptor() const = 0;
  virtual status_t pingBinder() = 0;
  virtual status_t dump(int fd, const std::vector<String16>& args) = 0;
  virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags = 0) = 0;
  virtual BBinder* localBinder() { return nullptr; }
  virtual BpBinder* remoteBinder() { return nullptr; }

 protected:
  ~IBinder() override = default;
};

}  // namespace android
