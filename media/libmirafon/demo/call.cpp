// A video call's codec work for the demonstration, driven through the tests' client-like
// driver: encodes raw NV21 frames with MediaCodecEncoder into an H.264 stream, decodes that
// stream with MediaCodecDecoder into packed I420 frames, and prints what came out.
//
//   mirafon_demo_call WIDTH HEIGHT FPS NV21_FRAMES OUT_H264 OUT_I420
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec_driver.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: mirafon_demo_call WIDTH HEIGHT FPS NV21_FRAMES OUT_H264 OUT_I420\n");
    return 2;
  }
  const int w = atoi(argv[1]), h = atoi(argv[2]), fps = atoi(argv[3]);
  std::stringstream raw;
  raw << std::ifstream(argv[4], std::ios::binary).rdbuf();
  const std::string frames = raw.str();
  // NV21 and I420 both take 3/2 bytes a pixel, so this one size cuts up the input and counts the
  // output: 320x240 gives 115200 bytes.
  const size_t frame_size = static_cast<size_t>(w) * h * 3 / 2;
  // atoi yields 0 for text that is no number, so such arguments end here too, before fps and
  // frame_size serve as divisors below.
  if (w <= 0 || h <= 0 || fps <= 0 || frames.size() < frame_size) {
    fprintf(stderr, "mirafon_demo_call: no whole %dx%d frame in %s\n", w, h, argv[4]);
    return 2;
  }

  qelv_mirafon::MediaCodecEncoder encoder(qelv_mirafon::VIDEO_CODEC_H264);
  if (encoder.InitEncode(nullptr, false, w, h, fps, 384) != 0) {
    printf("encoder: InitEncode failed\n");
    return 1;
  }
  std::string stream;
  // Rounds down, so a partial frame at the end of the file is ignored: 300000 bytes at 320x240
  // make 2 frames, with 69600 bytes left over.
  const size_t count = frames.size() / frame_size;
  for (size_t i = 0; i < count; ++i) {
    std::vector<mirafon_test::EncodedFrame> out;
    // Computed from the frame number, not summed, so rounding does not build up: at 30 fps the
    // frames get 0, 33, 66 and 100 ms.
    const auto timestamp = static_cast<uint32_t>(i * 1000 / fps);
    if (!mirafon_test::encode_frame(encoder, frames.substr(i * frame_size, frame_size), w, h,
                                    timestamp, false, &out)) {
      printf("encoder: frame %zu failed\n", i);
      return 1;
    }
    for (const auto& f : out) {
      printf("encoder: frame %2zu (time %4u ms) -> %5zu bytes%s\n", i, timestamp, f.bytes.size(),
             f.is_config ? ", SPS and PPS"
             : f.is_key  ? ", key frame (SPS and PPS in front)"
                         : "");
      // Parameter sets are appended like frames, in the order they arrive, because they reach the
      // decoder below only through this stream.
      stream += f.bytes;
    }
  }
  if (encoder.Release() != 0) return 1;
  std::ofstream(argv[5], std::ios::binary) << stream;
  printf("encoder: %zu frames, %zu bytes of H.264 in %s\n", count, stream.size(), argv[5]);

  qelv_mirafon::MediaCodecDecoder decoder(qelv_mirafon::VIDEO_CODEC_H264);
  std::string decoded;
  if (decoder.InitDecode() != 0 || !mirafon_test::decode_stream(decoder, stream, w, h, &decoded)) {
    printf("decoder: the stream did not decode\n");
    return 1;
  }
  if (decoder.Release() != 0) return 1;
  std::ofstream(argv[6], std::ios::binary) << decoded;
  printf("decoder: %zu frames of %dx%d I420 (%zu bytes) in %s\n", decoded.size() / frame_size, w, h,
         decoded.size(), argv[6]);
  // Both files have been written by now, but the status is 0 only when the decoded bytes match the
  // number of whole input frames.
  return decoded.size() == count * frame_size ? 0 : 1;
}
