// The H.264 encoder behind the host's "video/avc" codec: one planar (I420) picture in, one
// Annex-B access unit (4-byte start codes) out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class ISVCEncoder;

namespace platform::media {

struct EncoderSettings {
  int width = 0;
  int height = 0;
  float frame_rate = 0;
  int bitrate = 0;     // bits per second
  int idr_period = 0;  // frames from one IDR frame to the next; 0: only the first
};

class H264Encoder {
 public:
  // Null when the back end refuses the settings.
  static std::unique_ptr<H264Encoder> create(const EncoderSettings& settings);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // The sequence and picture parameter sets.
  std::vector<uint8_t> parameter_sets();

  struct Frame {
    std::vector<uint8_t> bytes;  // empty when the back end skipped the picture
    bool idr = false;
  };
  // A planar picture: width x height luma, then quarter-size Cb and Cr planes, each where it
  // lies (they need not follow one another).
  struct Planes {
    const uint8_t* luma = nullptr;
    const uint8_t* cb = nullptr;
    const uint8_t* cr = nullptr;
  };
  // Encodes a picture. The parameter sets that the back end puts in front of an IDR frame are
  // kept only with keep_parameter_sets. False on a back-end error.
  bool encode(const Planes& picture, int64_t time_ms, bool keep_parameter_sets, Frame* frame);

  void force_idr();
  bool set_bitrate(int bitrate);

 private:
  H264Encoder(ISVCEncoder* encoder, const EncoderSettings& settings);

  ISVCEncoder* encoder_;
  EncoderSettings settings_;
};

}  // namespace platform::media
