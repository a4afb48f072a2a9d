// The media framework's string: owned text that message keys and values are made of.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace android {

// Holds text in a std::string. A null C string passed alone counts as empty when constructing,
// setting or appending, so text_ is valid without callers checking first.
class AString {
 public:
  AString() = default;
  AString(const char* text) : text_(text ? text : "") {}  // NOLINT: implicit, as the platform's
  // Takes exactly size bytes, so text needs no terminator; zero bytes inside count in size() but
  // end the text for readers of c_str().
  AString(const char* text, size_t size) : text_(text, size) {}
  explicit AString(std::string text) : text_(std::move(text)) {}

  const char* c_str() const { return text_.c_str(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  void clear() { text_.clear(); }
  void setTo(const char* text) { text_ = text ? text : ""; }
  void append(const char* text) { text_ += text ? text : ""; }
  void append(const char* text, size_t size) { text_.append(text, size); }
  void append(const AString& other) { text_ += other.text_; }

  std::string_view view() const { return text_; }
  bool operator==(const AString&) const = default;
  // Null equals nothing, not even an empty string.
  bool operator==(const char* other) const { return other && text_ == other; }
  bool operator<(const AString& other) const { return text_ < other.text_; }

 private:
  std::string text_;
};

}  // namespace android
