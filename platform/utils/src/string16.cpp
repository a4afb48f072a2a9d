/*
 * Converts between UTF-8 bytes and UTF-16 units, one code point at a time in both directions. Code
 * points from U+10000 up take a surrogate pair in UTF-16 and four bytes in UTF-8.
 */
#include "utils/String16.h"

#include <cstdint>

namespace android {

String16::String16(std::string_view utf8) {
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    uint32_t c = *p++;
    int more = 0;
    // The smallest code point that needs this many bytes; a lower result is an overlong form.
    uint32_t min = 0;
    if (c >= 0xF0 && c < 0xF8) {
      more = 3, c &= 0x07, min = 0x10000;
    } else if (c >= 0xE0) {
      more = 2, c &= 0x0F, min = 0x800;
    } else if (c >= 0xC0) {
      more = 1, c &= 0x1F, min = 0x80;
    } else if (c >= 0x80) {
      c = 0xFFFD;
    }
    if (c >= 0xF8 && more == 0) c = 0xFFFD;
    bool good = true;
    for (int i = 0; i < more; ++i) {
      // The offending byte is not consumed, so it is decoded afresh: C3 41 gives U+FFFD and then
      // 'A'.
      if (p == end || (*p & 0xC0) != 0x80) {
        good = false;
        break;
      }
      c = c << 6 | (*p++ & 0x3F);
    }
    if (!good || (more && (c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)))) c = 0xFFFD;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600: its top bits 0x3D give D83D, its low ten bits 0x200 give DE00.
      c -= 0x10000;
      units_.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      units_.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      units_.push_back(static_cast<char16_t>(c));
    }
  }
}

std::string String16::utf8() const {
  std::string out;
  for (size_t i = 0; i < units_.size(); ++i) {
    uint32_t c = units_[i];
    // The bound is tested before the next unit is read, and ++i consumes the low half so that it
    // is not seen again as unpaired.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units_.size() && units_[i + 1] >= 0xDC00 &&
        units_[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units_[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // U+4E2D becomes E4 B8 AD: 4 bits, then 6, then 6.
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace android
