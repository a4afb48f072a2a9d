#include <cstring>

#include "codec_state.h"
#include "platform/log.h"

namespace android::codec_work {

using State = MediaCodec::State;

void planar_chroma(const uint8_t* pairs, size_t chroma, int32_t color_format,
                   std::vector<uint8_t>* planes) {
  planes->resize(2 * chroma);
  const bool cr_first = color_format == kColorFormatYUV420SemiPlanarCrCb;
  uint8_t* cb = planes->data();
  uint8_t* cr = cb + chroma;
  for (size_t i = 0; i < chroma; ++i) {
    cb[i] = pairs[2 * i + (cr_first ? 1 : 0)];
    cr[i] = pairs[2 * i + (cr_first ? 0 : 1)];
  }
}

namespace {

constexpr char kTag[] = "MediaCodec";

bool current(const State& state, uint64_t generation) {
  return state.generation == generation && state.phase == State::Phase::kStarted;
}

// Hands a queued input back to the codec's free ones.
void free_input(State& state, size_t index) {
  state.input_owner[index] = State::Owner::kCodec;
  state.input_freed.notify_all();
}

// Takes a copy of the decoder's queued input and frees the buffer. False when the work is stale.
bool take_input(State& state, uint64_t generation, size_t index, std::vector<uint8_t>* bytes,
                int64_t* time_us) {
  std::lock_guard lock(state.mutex);
  if (!current(state, generation)) return false;
  const sp<ABuffer>& buffer = state.inputs[index];
  bytes->assign(buffer->data(), buffer->data() + buffer->size());
  *time_us = state.input_time_us[index];
  free_input(state, index);
  return true;
}

void push_output(State& state, State::Output output) {
  state.pending.push_back(std::move(output));
  state.output_changed.notify_all();
}

// Announces a decoded picture's size when it is new: INFO_FORMAT_CHANGED, after
// INFO_OUTPUT_BUFFERS_CHANGED when the picture no longer fits the output buffers.
void announce(State& state, const platform::media::H264Decoder::Picture& picture) {
  if (picture.width == state.announced_width && picture.height == state.announced_height) return;
  if (picture.packed_size() > state.output_capacity) {
    state.output_capacity = picture.packed_size();
    push_output(state, State::Output::info(INFO_OUTPUT_BUFFERS_CHANGED, state.output_capacity));
  }
  state.announced_width = picture.width;
  state.announced_height = picture.height;
  push_output(state, State::Output::info(INFO_FORMAT_CHANGED));
}

// An output buffer the next picture may be written into straight away: one neither the
// client's nor holding a picture, while every output waiting before it is in such a buffer
// too and the buffers stay as they are (no INFO_OUTPUT_BUFFERS_CHANGED waits). Else none:
// the picture waits in a buffer of its own and is copied when dequeued.
int writable_output(const State& state, size_t size) {
  for (const State::Output& waiting : state.pending) {
    if (waiting.status == INFO_OUTPUT_BUFFERS_CHANGED ||
        (waiting.status == OK && waiting.buffer < 0)) {
      return -1;
    }
  }
  for (size_t i = 0; i < state.outputs.size(); ++i) {
    if (!state.output_held[i] && !state.output_filled[i] && state.outputs[i]->capacity() >= size) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

void encode(State& state, uint64_t generation, size_t index) {
  sp<ABuffer> input;  // kept by the codec, queued, until encoded: its owner does not write it
  std::vector<uint8_t> chroma;
  int64_t time_us = 0;
  platform::media::H264Encoder::Planes planes;
  {
    std::lock_guard lock(state.mutex);
    if (!state.h264_encoder || !current(state, generation)) return;
    input = state.inputs[index];
    chroma = std::move(state.staged[index]);
    time_us = state.input_time_us[index];
    const size_t luma = static_cast<size_t>(state.width) * state.height;
    planes.luma = input->data();
    planes.cb = state.color_format == kColorFormatYUV420Planar ? planes.luma + luma : chroma.data();
    planes.cr = planes.cb + luma / 4;
  }
  platform::media::H264Encoder::Frame frame;
  const bool encoded =
      state.h264_encoder->encode(planes, time_us / 1000, state.prepend_parameter_sets, &frame);
  state.pictures.give(std::move(chroma));
  std::lock_guard lock(state.mutex);
  if (!current(state, generation)) return;
  free_input(state, index);
  if (!encoded) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "encoder: frame at %lld us not encoded",
                        static_cast<long long>(time_us));
    return;
  }
  if (frame.bytes.empty()) return;  // skipped by the rate control
  const uint32_t flags = frame.idr ? MediaCodec::BUFFER_FLAG_SYNCFRAME : 0u;
  push_output(state, State::Output::data(std::move(frame.bytes), flags, time_us));
}

void decode(State& state, uint64_t generation, size_t index) {
  std::vector<uint8_t> unit;
  int64_t time_us = 0;
  if (!state.h264_decoder || !take_input(state, generation, index, &unit, &time_us)) return;
  platform::media::H264Decoder::Picture picture;
  if (!state.h264_decoder->decode(unit.data(), unit.size(), &picture)) return;
  const size_t size = picture.packed_size();
  sp<ABuffer> target;  // set aside as filled: no one else writes it or hands it out
  int slot = -1;
  {
    std::lock_guard lock(state.mutex);
    if (!current(state, generation)) return;
    announce(state, picture);
    slot = writable_output(state, size);
    if (slot >= 0) {
      target = state.outputs[static_cast<size_t>(slot)];
      state.output_filled[static_cast<size_t>(slot)] = true;
    }
  }
  std::vector<uint8_t> bytes;
  if (target) {
    picture.pack(target->base());
  } else {
    bytes = state.pictures.take();
    bytes.resize(size);
    picture.pack(bytes.data());
  }
  std::lock_guard lock(state.mutex);
  if (!current(state, generation)) return;  // a stop: the buffers are gone with the rest
  push_output(state, target ? State::Output::in_buffer(static_cast<size_t>(slot), size, time_us)
                            : State::Output::data(std::move(bytes), 0, time_us));
}

void decode_codec_config(State& state) {
  if (!state.h264_decoder) return;
  platform::media::H264Decoder::Picture unused;
  for (const std::vector<uint8_t>& unit : state.codec_config) {
    state.h264_decoder->decode(unit.data(), unit.size(), &unused);
  }
}

void request_idr(State& state) {
  if (state.h264_encoder) state.h264_encoder->force_idr();
}

void set_bitrate(State& state, int32_t bitrate) {
  if (!state.h264_encoder) return;
  if (!state.h264_encoder->set_bitrate(bitrate)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "encoder: bit rate %d refused", bitrate);
  }
}

}  // namespace android::codec_work
