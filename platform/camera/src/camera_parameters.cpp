/*
 * Holds the parameters as text pairs in a vector, which keeps their order for flatten() and makes
 * each lookup a scan. Numbers, sizes and ranges are parsed again at every read, and the typed
 * getters report bad text as -1 or leave the entry out. unflatten() stores through set(), so both
 * follow the same rules on separators and repeated keys.
 */
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "camera/CameraParameters2.h"

namespace android {

namespace {

// *value may change even on failure: "12x" writes 12 and returns false. Callers must go by the
// result.
bool parse_int(std::string_view text, int* value) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && p == end;
}

// "WxH" -> size; false when malformed.
bool parse_size(std::string_view text, Size* size) {
  // Splits at the first "x", so "640x480x2" fails because "480x2" is not wholly a number.
  const size_t x = text.find('x');
  return x != std::string_view::npos && parse_int(text.substr(0, x), &size->width) &&
         parse_int(text.substr(x + 1), &size->height);
}

}  // namespace

std::string CameraParameters2::flatten() const {
  std::string out;
  for (const auto& [key, value] : entries_) {
    if (!out.empty()) out += ';';
    out += key + "=" + value;
  }
  return out;
}

void CameraParameters2::unflatten(std::string_view flattened) {
  // The old entries go first, so the argument must not view text owned by this object, such as a
  // result of get().
  entries_.clear();
  while (!flattened.empty()) {
    const size_t end = std::min(flattened.find(';'), flattened.size());
    const std::string_view piece = flattened.substr(0, end);
    // Only the first "=" separates: "a=b=c" gives key "a" and value "b=c".
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      set(std::string(piece.substr(0, eq)).c_str(), std::string(piece.substr(eq + 1)).c_str());
    }
    // The last piece has no ";" after it. For "a=1" end is 3, and removing end + 1 would pass the
    // end of the view, which is undefined.
    flattened.remove_prefix(std::min(end + 1, flattened.size()));
  }
}

void CameraParameters2::set(const char* key, const char* value) {
  // Keys and values cannot hold the separators of the flattened form.
  if (std::strpbrk(key, "=;") != nullptr || std::strchr(value, ';') != nullptr) return;
  // Overwriting in place keeps the key's position: setting a to 3 in "a=1;b=2" gives "a=3;b=2".
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  entries_.emplace_back(key, value);
}

void CameraParameters2::set(const char* key, int value) { set(key, std::to_string(value).c_str()); }

// The pointer refers to the stored string; a later set(), remove() or unflatten() can invalidate
// it, so copy the text to keep it.
const char* CameraParameters2::get(const char* key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v.c_str();
  }
  return nullptr;
}

int CameraParameters2::getInt(const char* key) const {
  const char* value = get(key);
  int n = -1;
  // Returns -1 explicitly because "30fps" would leave 30 in n. A stored -1 looks the same as a
  // missing key.
  if (value == nullptr || !parse_int(value, &n)) return -1;
  return n;
}

void CameraParameters2::remove(const char* key) {
  std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
}

void CameraParameters2::setPreviewSize(int width, int height) {
  set(KEY_PREVIEW_SIZE, (std::to_string(width) + "x" + std::to_string(height)).c_str());
}

void CameraParameters2::getPreviewSize(int* width, int* height) const {
  Size size;
  const char* value = get(KEY_PREVIEW_SIZE);
  // Resets both sides, since "640x" has already filled in the width.
  if (value == nullptr || !parse_size(value, &size)) size = {-1, -1};
  *width = size.width;
  *height = size.height;
}

void CameraParameters2::getSupportedPreviewSizes(std::vector<Size>& sizes) const {
  sizes.clear();
  const char* value = get(KEY_SUPPORTED_PREVIEW_SIZES);
  std::string_view list = value ? value : "";
  while (!list.empty()) {
    const size_t end = std::min(list.find(','), list.size());
    Size size;
    // "640x480,bad,320x240" yields two sizes, in list order.
    if (parse_size(list.substr(0, end), &size)) sizes.push_back(size);
    list.remove_prefix(std::min(end + 1, list.size()));
  }
}

void CameraParameters2::setPreviewFrameRate(int fps) { set(KEY_PREVIEW_FRAME_RATE, fps); }

void CameraParameters2::setPreviewFpsRange(int minFps, int maxFps) {
  set(KEY_PREVIEW_FPS_RANGE, (std::to_string(minFps) + "," + std::to_string(maxFps)).c_str());
}

void CameraParameters2::getPreviewFpsRange(int* minFps, int* maxFps) const {
  *minFps = *maxFps = -1;
  const char* value = get(KEY_PREVIEW_FPS_RANGE);
  if (value == nullptr) return;
  const std::string_view text(value);
  const size_t comma = text.find(',');
  // Kept apart from the outputs so that "15000,x" leaves both at -1 rather than half a range.
  int lo, hi;
  if (comma != std::string_view::npos && parse_int(text.substr(0, comma), &lo) &&
      parse_int(text.substr(comma + 1), &hi)) {
    *minFps = lo;
    *maxFps = hi;
  }
}

}  // namespace android
