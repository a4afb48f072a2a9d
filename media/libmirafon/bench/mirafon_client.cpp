// The benchmark's figure: a client that encodes and decodes through libmirafon, as the
// video-call client drives it.
//
//   mirafon_client encode W H FPS KBPS NV21_FRAMES OUT_H264
//   mirafon_client decode W H H264_STREAM OUT_I420
#include <cstring>

#include "client_files.h"
#include "codec_driver.h"

namespace {

using mirafon_bench::ClientArgs;
using mirafon_bench::Input;
using mirafon_bench::Output;

// As a client at its frame rate does it: each frame is queued before the previous one's
// output is taken, so the next frame is read while the one before is encoded.
bool encode_pipelined(qelv_mirafon::MediaCodecEncoder& encoder, const ClientArgs& args,
                      Input& frames, Output& out) {
  std::string buffer(
      static_cast<size_t>(qelv_mirafon::MaxEncodedFrameSize(args.width, args.height)), '\0');
  auto* room = reinterpret_cast<uint8_t*>(buffer.data());
  const auto take_one = [&] {
    for (int tries = 0; tries < 100; ++tries) {
      int length = 0;
      bool is_config = false, is_key = false;
      if (encoder.GetNextEncodedFrame(room, &length, &is_config, &is_key) != 0) return false;
      // The parameter sets come again in front of every key frame.
      if (length == 0 || is_config) continue;
      return out.write(room, static_cast<size_t>(length));
    }
    return false;
  };
  for (size_t i = 0;; ++i) {
    int index = -1;
    uint8_t* data = nullptr;
    if (!mirafon_test::take_input_buffer(encoder, args.width, args.height, false, &index, &data)) {
      return false;
    }
    // The frame goes straight into the codec's buffer (an input that ends leaves it unqueued).
    if (!frames.read(data, args.frame_size())) return i == 0 || take_one();
    const auto timestamp = static_cast<uint32_t>(i * 1000 / static_cast<size_t>(args.fps));
    if (encoder.EncodeOneFrame(data, index, timestamp) != 0) return false;
    if (i > 0 && !take_one()) return false;
  }
}

int encode(const ClientArgs& args) {
  Input frames(args.in);
  Output out(args.out);
  qelv_mirafon::MediaCodecEncoder encoder(qelv_mirafon::VIDEO_CODEC_H264);
  if (!frames.ok() || !out.ok() ||
      encoder.InitEncode(nullptr, false, static_cast<uint32_t>(args.width),
                         static_cast<uint32_t>(args.height), static_cast<uint32_t>(args.fps),
                         static_cast<uint32_t>(args.kbps)) != 0) {
    return 1;
  }
  const bool encoded = encode_pipelined(encoder, args, frames, out);
  return encoder.Release() == 0 && encoded && out.close() ? 0 : 1;
}

int decode(const ClientArgs& args) {
  const std::string stream = mirafon_bench::Input(args.in).whole();
  Output out(args.out);
  qelv_mirafon::MediaCodecDecoder decoder(qelv_mirafon::VIDEO_CODEC_H264);
  if (!out.ok() || decoder.InitDecode() != 0) return 1;
  bool written = true;
  const bool decoded = mirafon_test::decode_stream(
      decoder, stream, args.width, args.height,
      [&](const uint8_t* data, size_t size) { written = out.write(data, size) && written; });
  return decoder.Release() == 0 && decoded && written && out.close() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ClientArgs args;
  if (!args.parse(argc, argv)) {
    std::fprintf(stderr,
                 "usage: mirafon_client encode W H FPS KBPS NV21_FRAMES OUT_H264\n"
                 "       mirafon_client decode W H H264_STREAM OUT_I420\n");
    return 2;
  }
  return args.encode ? encode(args) : decode(args);
}
