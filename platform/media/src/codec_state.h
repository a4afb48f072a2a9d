// What a host media codec holds: its configuration, its buffers and who owns each, the
// output waiting to be dequeued, and the H.264 back end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "h264_decoder.h"
#include "h264_encoder.h"
#include "media/stagefright/MediaCodec.h"
#include "picture_pool.h"

namespace android {

// The colour formats an encoder takes: planar I420, semi-planar with Cb first (NV12), and
// the vendor semi-planar form with Cr first (NV21).
inline constexpr int32_t kColorFormatYUV420Planar = 19;
inline constexpr int32_t kColorFormatYUV420SemiPlanar = 21;
inline constexpr int32_t kColorFormatYUV420SemiPlanarCrCb = 0x7FD00001;

inline constexpr size_t kBufferCount = 4;

struct MediaCodec::State {
  explicit State(bool is_encoder) : encoder(is_encoder) {}
  const char* role() const { return encoder ? "encoder" : "decoder"; }

  enum class Phase { kUninitialized, kConfigured, kStarted, kReleased };
  enum class Owner { kCodec, kClient, kQueued };

  struct Output {
    status_t status = OK;  // OK: a buffer of bytes; else the INFO_ value to return
    // The bytes, or (decoder) the output buffer they were written into: index and size.
    std::vector<uint8_t> bytes;
    int buffer = -1;
    size_t filled = 0;
    uint32_t flags = 0;
    int64_t time_us = 0;
    size_t capacity = 0;  // INFO_OUTPUT_BUFFERS_CHANGED: the new buffers' capacity

    static Output info(status_t status, size_t capacity = 0) {
      Output output;
      output.status = status;
      output.capacity = capacity;
      return output;
    }
    static Output data(std::vector<uint8_t> bytes, uint32_t flags, int64_t time_us) {
      Output output;
      output.bytes = std::move(bytes);
      output.flags = flags;
      output.time_us = time_us;
      return output;
    }
    static Output in_buffer(size_t index, size_t size, int64_t time_us) {
      Output output;
      output.buffer = static_cast<int>(index);
      output.filled = size;
      output.time_us = time_us;
      return output;
    }
  };

  const bool encoder;

  // Held while the back end works (from the queueing of an input until its output waits in
  // `pending`), and to create or destroy it; taken before `mutex`.
  std::mutex backend_mutex;
  std::unique_ptr<platform::media::H264Encoder> h264_encoder;
  std::unique_ptr<platform::media::H264Decoder> h264_decoder;

  std::mutex mutex;
  // Waiters for an input buffer and waiters for an output wake apart: each only for what it
  // waits for (and both at a stop or release).
  std::condition_variable input_freed;
  std::condition_variable output_changed;  // an output ready, or a buffer returned
  Phase phase = Phase::kUninitialized;
  uint64_t generation = 0;  // counts stops: work begun before one leaves no output

  // From configure.
  int32_t width = 0;
  int32_t height = 0;
  int32_t color_format = kColorFormatYUV420Planar;
  float frame_rate = 0;
  int32_t bitrate = 0;
  int32_t idr_period = 0;
  bool prepend_parameter_sets = false;
  std::vector<std::vector<uint8_t>> codec_config;  // decoder: csd-0, csd-1

  std::vector<sp<ABuffer>> inputs;
  std::vector<Owner> input_owner;
  std::vector<int64_t> input_time_us;
  // Encoder: the chroma of queued semi-planar inputs made planar (Cb, then Cr); the luma, and
  // a planar input whole, are read from the input buffer, which the codec keeps until encoded.
  std::vector<std::vector<uint8_t>> staged;
  // Spare pictures: the encoder's staged chroma once encoded, the decoder's pictures once
  // copied into an output buffer.
  platform::media::PicturePool pictures{kBufferCount};
  std::vector<sp<ABuffer>> outputs;
  std::vector<bool> output_held;    // dequeued by the client, not yet released
  std::vector<bool> output_filled;  // decoder: holds a picture waiting in pending
  std::deque<Output> pending;
  size_t output_capacity = 0;  // decoder: capacity of the output buffers, announced ones too
  int announced_width = 0;     // decoder: picture size last announced by INFO_FORMAT_CHANGED
  int announced_height = 0;
};

// The codec's work (codec_work.cpp), done on the thread that asks for it: a queued input is
// encoded or decoded within queueInputBuffer. Each runs with `backend_mutex` held by its
// caller; encode and decode take `mutex` themselves, the others run with it held too.
namespace codec_work {
// The chroma pairs of a semi-planar picture (chroma samples of each plane) as a Cb plane
// followed by a Cr plane; planes is resized to fit (a spare one of the same size is not
// cleared first).
void planar_chroma(const uint8_t* pairs, size_t chroma, int32_t color_format,
                   std::vector<uint8_t>* planes);
void encode(MediaCodec::State& state, uint64_t generation, size_t index);
void decode(MediaCodec::State& state, uint64_t generation, size_t index);
void decode_codec_config(MediaCodec::State& state);
void request_idr(MediaCodec::State& state);
void set_bitrate(MediaCodec::State& state, int32_t bitrate);
}  // namespace codec_work

}  // namespace android
