// The platform's UTF-16 string, as binder parcels carry names and interface descriptors.
#pragma once

#include <string>
#include <string_view>

namespace android {

class String16 {
 public:
  String16() = default;
  // From UTF-8 text; a malformed sequence becomes U+FFFD.
  explicit String16(const char* utf8) : String16(std::string_view(utf8 ? utf8 : "")) {}
  explicit String16(std::string_view utf8);
  explicit String16(std::u16string units) : units_(std::move(units)) {}
  String16(const char16_t* units, size_t size) : units_(units, size) {}

  const char16_t* c_str() const { return units_.c_str(); }
  const char16_t* string() const { return units_.c_str(); }
  size_t size() const { return units_.size(); }
  const std::u16string& units() const { return units_; }
  // The text as UTF-8 (unpaired surrogates become U+FFFD).
  std::string utf8() const;

  bool operator==(const String16&) const = default;
  bool operator<(const String16& other) const { return units_ < other.units_; }

 private:
  std::u16string units_;
};

}  // namespace android
