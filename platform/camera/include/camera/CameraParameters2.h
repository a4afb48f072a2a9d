// Camera parameters: keys and values, flattened to "k=v;k=v" in the order the keys were first
// set.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace android {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

class CameraParameters2 {
 public:
  static constexpr const char* KEY_PREVIEW_SIZE = "preview-size";
  static constexpr const char* KEY_SUPPORTED_PREVIEW_SIZES = "preview-size-values";
  static constexpr const char* KEY_PREVIEW_FPS_RANGE = "preview-fps-range";
  static constexpr const char* KEY_SUPPORTED_PREVIEW_FPS_RANGE = "preview-fps-range-values";
  static constexpr const char* KEY_PREVIEW_FRAME_RATE = "preview-frame-rate";
  static constexpr const char* KEY_PREVIEW_FORMAT = "preview-format";
  static constexpr const char* PIXEL_FORMAT_YUV420SP = "yuv420sp";
  static constexpr const char* PIXEL_FORMAT_RGB565 = "rgb565";

  CameraParameters2() = default;
  explicit CameraParameters2(std::string_view flattened) { unflatten(flattened); }

  std::string flatten() const;
  // Replaces every value by those of "k=v;k=v" (pieces without "=" are skipped).
  void unflatten(std::string_view flattened);

  void set(const char* key, const char* value);
  void set(const char* key, int value);
  // The value, or nullptr when the key is not set.
  const char* get(const char* key) const;
  // The value as a number, or -1 when not set or not a number.
  int getInt(const char* key) const;
  void remove(const char* key);

  void setPreviewSize(int width, int height);
  // -1 x -1 when not set or malformed.
  void getPreviewSize(int* width, int* height) const;
  // "WxH,WxH,..." of KEY_SUPPORTED_PREVIEW_SIZES; malformed entries are skipped.
  void getSupportedPreviewSizes(std::vector<Size>& sizes) const;
  void setPreviewFrameRate(int fps);
  int getPreviewFrameRate() const { return getInt(KEY_PREVIEW_FRAME_RATE); }
  void setPreviewFpsRange(int minFps, int maxFps);
  // -1, -1 when not set or malformed.
  void getPreviewFpsRange(int* minFps, int* maxFps) const;
  void setPreviewFormat(const char* format) { set(KEY_PREVIEW_FORMAT, format); }
  const char* getPreviewFormat() const { return get(KEY_PREVIEW_FORMAT); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace android
