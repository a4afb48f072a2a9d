// The H.264 decoder behind the host's "video/avc" codec: Annex-B data in, pictures of packed
// I420 out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class ISVCDecoder;

namespace platform::media {

class H264Decoder {
 public:
  static std::unique_ptr<H264Decoder> create();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> i420;  // width x height luma, then the two quarter-size chroma planes
  };
  // Decodes Annex-B data (parameter sets or one access unit). True with a picture when one
  // is complete; false when none is (yet), or the data did not decode.
  bool decode(const uint8_t* data, size_t size, Picture* picture);

 private:
  explicit H264Decoder(ISVCDecoder* decoder) : decoder_(decoder) {}

  ISVCDecoder* decoder_;
};

}  // namespace platform::media
