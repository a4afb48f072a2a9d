// A message of named, typed items (32/64-bit integers, floats, doubles, strings, buffers), as
// codec formats and parameters are written. Items keep the order in which they were first
// set; setting a name again replaces its value in place.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "media/stagefright/foundation/ABuffer.h"
#include "media/stagefright/foundation/AString.h"
#include "utils/RefBase.h"

namespace android {

class AMessage : public RefBase {
 public:
  AMessage() = default;

  void setInt32(const char* name, int32_t value) { set(name, value); }
  void setInt64(const char* name, int64_t value) { set(name, value); }
  void setFloat(const char* name, float value) { set(name, value); }
  void setDouble(const char* name, double value) { set(name, value); }
  void setString(const char* name, const char* text) { set(name, AString(text)); }
  void setString(const char* name, const AString& text) { set(name, text); }
  void setBuffer(const char* name, const sp<ABuffer>& buffer) { set(name, buffer); }

  bool findInt32(const char* name, int32_t* value) const { return find(name, value); }
  bool findInt64(const char* name, int64_t* value) const { return find(name, value); }
  bool findFloat(const char* name, float* value) const { return find(name, value); }
  bool findDouble(const char* name, double* value) const { return find(name, value); }
  bool findString(const char* name, AString* text) const { return find(name, text); }
  bool findBuffer(const char* name, sp<ABuffer>* buffer) const { return find(name, buffer); }
  bool contains(const char* name) const;

  size_t countEntries() const { return items_.size(); }
  // "name=value" for every item, in order, separated by single spaces: integers in decimal
  // (a "color-format" of a vendor's own, 0x7F000000 and above, in hex), floats and doubles
  // "%f", strings as they are, buffers "<size>B".
  std::string describe() const;

 protected:
  ~AMessage() override = default;

 private:
  using Value = std::variant<int32_t, int64_t, float, double, AString, sp<ABuffer>>;

  void set(const char* name, Value value);
  const Value* lookup(const char* name) const;
  template <typename T>
  bool find(const char* name, T* out) const {
    const Value* value = lookup(name);
    if (value == nullptr || !std::holds_alternative<T>(*value)) return false;
    *out = std::get<T>(*value);
    return true;
  }

  std::vector<std::pair<std::string, Value>> items_;
};

}  // namespace android
