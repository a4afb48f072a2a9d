#include "codec_driver.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "media_files.h"

namespace mirafon_test {

namespace {

// GetInputBuffer waits up to 10 ms a call, GetNextEncodedFrame up to 100 ms.
constexpr int kPollLimit = 200;
constexpr size_t kInFlight = 2;

uint8_t* bytes_of(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

}  // namespace

bool take_input_buffer(qelv_mirafon::MediaCodecEncoder& encoder, int w, int h, bool key_frame,
                       int* index, uint8_t** data) {
  *index = -1;
  for (int tries = 0; *index < 0; ++tries) {
    if (tries > kPollLimit || encoder.GetInputBuffer(index, data, w, h, key_frame) != 0) {
      return false;
    }
    key_frame = false;
  }
  return true;
}

bool encode_frame(qelv_mirafon::MediaCodecEncoder& encoder, const std::string& frame, int w, int h,
                  uint32_t timestamp, bool key_frame, std::vector<EncodedFrame>* out) {
  int index = -1;
  uint8_t* data = nullptr;
  if (!take_input_buffer(encoder, w, h, key_frame, &index, &data)) return false;
  std::memcpy(data, frame.data(), frame.size());
  if (encoder.EncodeOneFrame(data, index, timestamp) != 0) return false;
  std::string buffer(static_cast<size_t>(qelv_mirafon::MaxEncodedFrameSize(w, h)), '\0');
  for (int tries = 0; tries < kPollLimit; ++tries) {
    int length = 0;
    bool is_config = false, is_key = false;
    if (encoder.GetNextEncodedFrame(bytes_of(buffer), &length, &is_config, &is_key) != 0) {
      return false;
    }
    if (length == 0) continue;
    out->push_back({buffer.substr(0, static_cast<size_t>(length)), is_config, is_key});
    if (!is_config) return true;
  }
  return false;
}

bool decode_stream(qelv_mirafon::MediaCodecDecoder& decoder, const std::string& stream, int w,
                   int h, std::string* frames) {
  return decode_stream(decoder, stream, w, h, [frames](const uint8_t* data, size_t size) {
    frames->append(reinterpret_cast<const char*>(data), size);
  });
}

bool decode_stream(qelv_mirafon::MediaCodecDecoder& decoder, const std::string& stream, int w,
                   int h, const FrameSink& on_frame) {
  AccessUnits units = split_access_units(stream);
  if (decoder.Config(w, h, bytes_of(units.sps), static_cast<int>(units.sps.size()),
                     bytes_of(units.pps), static_cast<int>(units.pps.size())) != 0) {
    return false;
  }
  // Up to kInFlight units are queued ahead of their frames (fewer than the codec's input
  // buffers, so GetInputBuffer never has to wait; two, so that one waits while the other is
  // decoded, and no more output buffers are written than that needs): a frame is taken
  // (GetDecodedFrame does not wait, so the driver polls for it) before the next unit goes in,
  // and at the end until one has come for every unit.
  int64_t t90k = 0;
  size_t frames = 0;
  size_t queued = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto take = [&](size_t until_in_flight) {
    while (queued - frames > until_in_flight) {
      int index = -1, size = 0;
      uint8_t* data = nullptr;
      const int r = decoder.GetDecodedFrame(&index, &data, &size);
      if (r < 0 || std::chrono::steady_clock::now() > deadline) return false;
      if (r == 0) {
        on_frame(data, static_cast<size_t>(size));
        decoder.ReleaseOutputBuffer(index);
        ++frames;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // none yet
      }
    }
    return true;
  };
  for (const std::string& unit : units.units) {
    if (!take(kInFlight - 1)) return false;
    uint8_t* data = nullptr;
    int capacity = 0, index = -1;
    if (decoder.GetInputBuffer(&data, &capacity, &index, false) != 0) return false;
    if (unit.size() > static_cast<size_t>(capacity)) return false;
    std::memcpy(data, unit.data(), unit.size());
    if (decoder.DecodeOneFrame(index, data, static_cast<int>(unit.size()), t90k, 0) != 0) {
      return false;
    }
    t90k += 3000;
    ++queued;
  }
  return take(0);
}

}  // namespace mirafon_test
