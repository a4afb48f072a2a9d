/*
 * Builds and reads the flat little-endian byte buffer of a binder message, with its descriptors in
 * a list beside it. Writers append at the end, while readers advance a separate position, so
 * values must be read in the order they were written. A descriptor appears in the bytes only as
 * its index in the list, so bytes and list have to travel together. Reads past the end fail
 * without moving the position.
 */
#include "binder/Parcel.h"

#include <fcntl.h>

#include "base/endian.h"
#include "binder/IBinder.h"

namespace android {

namespace {
// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
size_t padded(size_t size) { return (size + 3) & ~size_t{3}; }
}  // namespace

// A position past the end becomes the end, so the position never exceeds the data's size here.
void Parcel::setDataPosition(size_t pos) const {
  position_ = pos < data_.size() ? pos : data_.size();
}

// Drops the descriptors held so far, so adoptFileDescriptors has to come after this call, not
// before it.
void Parcel::setData(const uint8_t* bytes, size_t size) {
  data_.assign(bytes, bytes + size);
  position_ = 0;
  fds_.clear();
}

void Parcel::freeData() {
  data_.clear();
  position_ = 0;
  fds_.clear();
}

void Parcel::append(const void* bytes, size_t size) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  data_.insert(data_.end(), b, b + size);
}

status_t Parcel::writeInt32(int32_t value) { return writeUint32(static_cast<uint32_t>(value)); }

status_t Parcel::writeUint32(uint32_t value) {
  uint8_t b[4];
  base::store_le32(b, value);
  append(b, sizeof b);
  return NO_ERROR;
}

status_t Parcel::writeInt64(int64_t value) {
  uint8_t b[8];
  base::store_le64(b, static_cast<uint64_t>(value));
  append(b, sizeof b);
  return NO_ERROR;
}

status_t Parcel::writeString16(const String16& str) {
  return writeString16(str.c_str(), str.size());
}

// Layout: the length in units, the units, a zero unit, then padding. "ab" takes 4 + padded(6) = 12
// bytes. The length limit keeps (len + 1) * 2 within an int32.
status_t Parcel::writeString16(const char16_t* str, size_t len) {
  if (str == nullptr) return writeNullString16();
  if (len > INT32_MAX / 2 - 1) return BAD_VALUE;
  writeInt32(static_cast<int32_t>(len));
  const size_t start = data_.size();
  // The zero fill supplies the terminator and the padding; the loop writes just the text.
  data_.resize(start + padded((len + 1) * 2), 0);
  for (size_t i = 0; i < len; ++i) base::store_le16(&data_[start + 2 * i], str[i]);
  return NO_ERROR;
}

status_t Parcel::writeNullString16() { return writeInt32(-1); }

status_t Parcel::writeInterfaceToken(const String16& interface) {
  writeInt32(0);  // strict-mode policy: none
  return writeString16(interface);
}

// Without takeOwnership the parcel only notes the number, so the caller must keep fd open for as
// long as the parcel uses it.
status_t Parcel::writeFileDescriptor(int fd, bool takeOwnership) {
  if (fd < 0) return BAD_VALUE;
  const auto index = static_cast<int32_t>(fds_.size());
  fds_.push_back({fd, base::unique_fd(takeOwnership ? fd : -1), {}});
  return writeInt32(index);
}

status_t Parcel::writeDupFileDescriptor(int fd) {
  const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return -errno;
  return writeFileDescriptor(dup, true);
}

// The pointer leads into data_ and goes stale when the parcel is next written, refilled or freed.
const uint8_t* Parcel::readInplace(size_t size) const {
  if (size > dataAvail()) return nullptr;
  const uint8_t* at = data_.data() + position_;
  position_ += size;
  return at;
}

status_t Parcel::readInt32(int32_t* value) const {
  const uint8_t* at = readInplace(4);
  if (at == nullptr) return NOT_ENOUGH_DATA;
  *value = static_cast<int32_t>(base::load_le32(at));
  return NO_ERROR;
}

int32_t Parcel::readInt32() const {
  int32_t value = 0;
  readInt32(&value);
  return value;
}

uint32_t Parcel::readUint32() const { return static_cast<uint32_t>(readInt32()); }

int64_t Parcel::readInt64() const {
  const uint8_t* at = readInplace(8);
  return at ? static_cast<int64_t>(base::load_le64(at)) : 0;
}

// A null string, written as length -1, is reported as BAD_VALUE with *out empty.
status_t Parcel::readString16(String16* out) const {
  *out = String16();
  int32_t len = -1;
  if (readInt32(&len) != NO_ERROR || len < 0) return BAD_VALUE;
  const size_t units = static_cast<size_t>(len);
  // Checked before the size is computed, so a huge length cannot overflow it. The terminator needs
  // a unit too: with 8 bytes left, 3 units pass and 4 do not.
  if (units >= dataAvail() / 2) return BAD_VALUE;
  const uint8_t* at = readInplace(padded((units + 1) * 2));
  if (at == nullptr || base::load_le16(at + 2 * units) != 0) return BAD_VALUE;
  std::u16string text(units, u'\0');
  for (size_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(base::load_le16(at + 2 * i));
  *out = String16(std::move(text));
  return NO_ERROR;
}

String16 Parcel::readString16() const {
  String16 s;
  readString16(&s);
  return s;
}

bool Parcel::checkInterface(IBinder* binder) const {
  return binder != nullptr && enforceInterface(binder->getInterfaceDescriptor());
}

// Consumes the header that writeInterfaceToken wrote, leaving the position at the first argument;
// call it once, before other reads.
bool Parcel::enforceInterface(const String16& interface) const {
  readInt32();  // strict-mode policy: not used on this host
  String16 name;
  return readString16(&name) == NO_ERROR && name == interface;
}

// The parcel keeps ownership: a caller that needs the descriptor for longer must duplicate it.
int Parcel::readFileDescriptor() const {
  int32_t index = -1;
  if (readInt32(&index) != NO_ERROR || index < 0) return -1;
  const auto i = static_cast<size_t>(index);
  return i < fds_.size() ? fds_[i].fd : -1;
}

std::vector<int> Parcel::fileDescriptors() const {
  std::vector<int> fds;
  fds.reserve(fds_.size());
  for (const Fd& f : fds_) fds.push_back(f.fd);
  return fds;
}

void Parcel::adoptFileDescriptors(std::vector<base::unique_fd> fds) {
  fds_.clear();
  for (base::unique_fd& fd : fds) {
    // The number is noted before the move hands the ownership over.
    const int raw = fd.get();
    fds_.push_back({raw, std::move(fd), {}});
  }
}

void Parcel::adoptFileDescriptors(std::vector<base::passed_fd> fds) {
  fds_.clear();
  for (base::passed_fd& fd : fds) {
    const int raw = fd.get();
    fds_.push_back({raw, {}, std::move(fd)});
  }
}

}  // namespace android
