// The fake camera library ("camera.fake.so"): its factory test entry points are calls on the
// wire "dev/socket/hal-camera" that wait for the peer's int reply; the connection is made at
// the first call, and with nobody listening a call gives -19. While a preview runs, the peer's
// "cb frame <w> <h> <seed>" makes a frame of w × h pixels, pixel (r, c) = seed + (r << 16) + c
// (4-byte pixels, little-endian) or (seed + (r << 8) + c) & 0xFFFF (2-byte pixels), and hands
// it to the frame callback on the wire's thread; the answer is "drawn <frame no> <result>".
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/endian.h"
#include "camera_fake.h"

namespace fakes {

namespace {

bool parse_field(std::string_view& text, auto& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return true;
}

std::vector<unsigned char> make_frame(int width, int height, uint32_t seed, int pixel_bytes) {
  const size_t rows = height > 0 ? static_cast<size_t>(height) : 0;
  const size_t columns = width > 0 ? static_cast<size_t>(width) : 0;
  std::vector<unsigned char> pixels(rows * columns * static_cast<size_t>(pixel_bytes));
  unsigned char* at = pixels.data();
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < columns; ++c) {
      if (pixel_bytes == 2) {
        base::store_le16(at, static_cast<uint16_t>(seed + (r << 8) + c));
      } else {
        base::store_le32(at, static_cast<uint32_t>(seed + (r << 16) + c));
      }
      at += pixel_bytes;
    }
  }
  return pixels;
}

void on_peer_callback(std::string_view name, std::string_view args) {
  if (name != "frame") return;
  int width = 0, height = 0;
  uint32_t seed = 0;
  if (!parse_field(args, width) || !parse_field(args, height) || !parse_field(args, seed)) return;
  CameraPreview& preview = camera_preview();
  std::lock_guard lock(preview.frame_mutex);
  if (preview.on_frame == nullptr) return;
  std::vector<unsigned char> frame = make_frame(width, height, seed, preview.pixel_bytes);
  const int result = preview.on_frame(width, height, frame.data());
  ++preview.frames;
  preview.wire.send("drawn " + std::to_string(preview.frames) + " " + std::to_string(result));
}

}  // namespace

CameraPreview& camera_preview() {
  static CameraPreview preview;
  return preview;
}

int camera_call(const std::string& text) {
  CameraPreview& preview = camera_preview();
  if (!preview.wire.connect()) return -19;
  preview.wire.start_callbacks(on_peer_callback);
  return preview.wire.call(text);
}

}  // namespace fakes

extern "C" {

int eng_tst_camera_init(int camera_id, int width, int height, int pixel_bytes,
                        camera_frame_callback on_frame) {
  fakes::CameraPreview& preview = fakes::camera_preview();
  std::lock_guard lock(preview.call_mutex);
  {
    // Frames the peer sends right after its reply already find the callback.
    std::lock_guard frame_lock(preview.frame_mutex);
    preview.on_frame = on_frame;
    preview.pixel_bytes = pixel_bytes == 2 ? 2 : 4;
    preview.frames = 0;
  }
  const int result =
      fakes::camera_call("init " + std::to_string(camera_id) + " " + std::to_string(width) + " " +
                         std::to_string(height) + " " + std::to_string(pixel_bytes));
  if (result != 0) {
    std::lock_guard frame_lock(preview.frame_mutex);
    preview.on_frame = nullptr;
  }
  return result;
}

int eng_test_camera_close() {
  fakes::CameraPreview& preview = fakes::camera_preview();
  std::lock_guard lock(preview.call_mutex);
  {
    std::lock_guard frame_lock(preview.frame_mutex);
    preview.on_frame = nullptr;
  }
  const int result = fakes::camera_call("close");
  preview.wire.close();
  return result;
}
}
