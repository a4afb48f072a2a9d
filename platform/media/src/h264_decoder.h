// The H.264 decoder behind the host's "video/avc" codec: Annex-B data in, pictures out, packed
// as I420 where the codec wants them.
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

  // A decoded picture in the back end's own planes, valid until the next decode.
  struct Picture {
    int width = 0;
    int height = 0;
    const uint8_t* planes[3] = {};
    int luma_stride = 0;
    int chroma_stride = 0;

    // Bytes as packed I420: width x height luma, then the two quarter-size chroma planes.
    size_t packed_size() const;
    void pack(uint8_t* to) const;
  };
  // Decodes Annex-B data (parameter sets or one access unit). True with a picture when one
  // is complete; false when none is (yet), or the data did not decode.
  bool decode(const uint8_t* data, size_t size, Picture* picture);

 private:
  explicit H264Decoder(ISVCDecoder* decoder) : decoder_(decoder) {}

  ISVCDecoder* decoder_;
};

}  // namespace platform::media
