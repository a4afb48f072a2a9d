// The data of one binder transaction: 32-bit little-endian words, UTF-16 strings, interface
// tokens and file descriptors. A descriptor is a 32-bit index into the descriptors that travel
// beside the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/passed_fds.h"
#include "base/unique_fd.h"
#include "utils/Errors.h"
#include "utils/String16.h"

namespace android {

class IBinder;

class Parcel {
 public:
  Parcel() = default;
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;

  const uint8_t* data() const { return data_.data(); }
  size_t dataSize() const { return data_.size(); }
  size_t dataAvail() const { return data_.size() - position_; }
  size_t dataPosition() const { return position_; }
  // Moves the read position (clamped to the end).
  void setDataPosition(size_t pos) const;
  // Replaces the bytes (descriptors are dropped) and rewinds.
  void setData(const uint8_t* bytes, size_t size);
  void freeData();

  status_t writeInt32(int32_t value);
  status_t writeUint32(uint32_t value);
  status_t writeInt64(int64_t value);
  // Length in units, the units, a 0 unit, then zero padding to a multiple of 4 bytes.
  status_t writeString16(const String16& str);
  status_t writeString16(const char16_t* str, size_t len);
  // A null string: length -1 and nothing else.
  status_t writeNullString16();
  // Strict-mode policy word, then the interface descriptor.
  status_t writeInterfaceToken(const String16& interface);
  // Writes the descriptor's index; the descriptor travels with the parcel. With takeOwnership
  // the parcel closes it, otherwise the caller keeps it open while the parcel is in use.
  status_t writeFileDescriptor(int fd, bool takeOwnership = false);
  // Writes a duplicate of fd, owned by the parcel.
  status_t writeDupFileDescriptor(int fd);

  // Past the end: 0.
  int32_t readInt32() const;
  uint32_t readUint32() const;
  int64_t readInt64() const;
  status_t readInt32(int32_t* value) const;
  // A null, malformed or cut-off string gives an empty one.
  String16 readString16() const;
  // BAD_VALUE for a null, malformed or cut-off string.
  status_t readString16(String16* out) const;
  // Reads the token: true when its descriptor is the binder's (or the given) interface.
  bool checkInterface(IBinder* binder) const;
  bool enforceInterface(const String16& interface) const;
  // The descriptor at the next index, owned by the parcel; -1 when there is none.
  int readFileDescriptor() const;

  // The descriptors in index order (for the transport).
  std::vector<int> fileDescriptors() const;
  size_t fileDescriptorCount() const { return fds_.size(); }
  // Adopts descriptors received with the bytes (for the transport).
  void adoptFileDescriptors(std::vector<base::unique_fd> fds);
  // Adopts descriptors a peer passed with the bytes (for the transport); the parcel lets them go
  // through base::release_passed, so that none is closed on a thread serving others.
  void adoptFileDescriptors(std::vector<base::passed_fd> fds);

 private:
  struct Fd {
    int fd;
    base::unique_fd owned;
    base::passed_fd passed;
  };
  void append(const void* bytes, size_t size);
  const uint8_t* readInplace(size_t size) const;

  std::vector<uint8_t> data_;
  mutable size_t position_ = 0;
  std::vector<Fd> fds_;
};

}  // namespace android
