// Drives the library's classes the way the video-call client does, for the tests and the
// benchmark.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "MediaCodecDecoder.h"
#include "MediaCodecEncoder.h"
#include "access_units.h"

namespace mirafon_test {

struct EncodedFrame {
  std::string bytes;
  bool is_config = false;
  bool is_key = false;
};

// Takes an input buffer for a w x h frame, asking for a key frame when told; while none is free
// it asks again, about 2 s at the most. Returns false when a call fails or no buffer came.
bool take_input_buffer(qelv_mirafon::MediaCodecEncoder& encoder, int w, int h, bool key_frame,
                       int* index, uint8_t** data);

// Feeds one raw frame (width x height x 3/2 bytes) to the encoder, asking for a key frame when
// told, and collects what comes out until that frame's output has come. Returns false when a
// call fails.
bool encode_frame(qelv_mirafon::MediaCodecEncoder& encoder, const std::string& frame, int w, int h,
                  uint32_t timestamp, bool key_frame, std::vector<EncodedFrame>* out);

// Decodes the access units (SPS and PPS go to Config first), handing each packed frame to
// on_frame before it goes back to the codec. Returns false when a call fails.
using FrameSink = std::function<void(const uint8_t* data, size_t size)>;
bool decode_stream(qelv_mirafon::MediaCodecDecoder& decoder, const std::string& stream, int w,
                   int h, const FrameSink& on_frame);
// The same, collecting the frames one after another.
bool decode_stream(qelv_mirafon::MediaCodecDecoder& decoder, const std::string& stream, int w,
                   int h, std::string* frames);

}  // namespace mirafon_test
