/*
 * Runs an H.264 encoder or decoder behind dequeue and queue calls on fixed sets of buffers, doing
 * the coding on the thread that queues the input. A codec is configured, started, fed through the
 * input buffers and drained through the output buffers; stop takes it back to the unconfigured
 * phase and release ends it for good. Both directions share one State: its mutex guards the phase,
 * the buffer ownership and the pending outputs, while backend_mutex keeps coding, start, stop and
 * release apart. Where both are needed backend_mutex is taken first, and another order could
 * deadlock. Calls that the fault plan can fail consult it before they check the phase.
 */
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "codec_state.h"
#include "journal.h"
#include "media/stagefright/MediaCodec.h"
#include "media/stagefright/MediaDefs.h"
#include "platform/log.h"

namespace android {

namespace {

using State = MediaCodec::State;
using Phase = State::Phase;
using platform::media::journal;
using platform::media::journal_and_take_fault;
using platform::media::take_fault;

constexpr char kTag[] = "MediaCodec";

// A parameter set or access unit with an Annex-B start code in front.
std::vector<uint8_t> with_start_code(const sp<ABuffer>& buffer) {
  // A unit that already starts with the three-byte or the four-byte code is copied as it is; one
  // that starts with, say, 0x67 comes out as 0 0 0 1 0x67. The size tests come first so that a
  // short buffer is not read past its end.
  static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
  const uint8_t* bytes = buffer->data();
  const size_t size = buffer->size();
  const bool has_code =
      (size >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1) ||
      (size >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1);
  std::vector<uint8_t> unit;
  if (!has_code) unit.assign(kStartCode, kStartCode + sizeof(kStartCode));
  unit.insert(unit.end(), bytes, bytes + size);
  return unit;
}

// Makes new buffers instead of reusing the old ones. A client that still holds references from an
// earlier getInputBuffers or getOutputBuffers keeps that storage alive, but it no longer belongs
// to the codec.
void allocate(std::vector<sp<ABuffer>>* buffers, size_t capacity) {
  buffers->clear();
  for (size_t i = 0; i < kBufferCount; ++i) buffers->push_back(new ABuffer(capacity));
}

// The frame rate as the format gives it: a float, or an integer.
bool find_frame_rate(const AMessage& format, float* rate) {
  int32_t whole = 0;
  if (format.findFloat("frame-rate", rate)) return true;
  if (!format.findInt32("frame-rate", &whole)) return false;
  *rate = static_cast<float>(whole);
  return true;
}

// Reads and checks a format into the state; BAD_VALUE when it does not suit the codec.
status_t read_format(const AMessage& format, State* state) {
  // Fields are written as they pass, so a failure can leave the new width and height beside older
  // encoder settings. The caller must not start from the state after BAD_VALUE; configure sees to
  // that through the phase.
  AString mime;
  if (!format.findString("mime", &mime) || !(mime == MEDIA_MIMETYPE_VIDEO_AVC)) return BAD_VALUE;
  int32_t width = 0;
  int32_t height = 0;
  // Both sides must be even because the chroma planes are half as wide and half as high. The
  // product is taken in 64 bits so that large sides cannot overflow; 4096 x 4096 is exactly 1 <<
  // 24 and still passes.
  if (!format.findInt32("width", &width) || !format.findInt32("height", &height) || width <= 0 ||
      height <= 0 || width % 2 != 0 || height % 2 != 0 ||
      static_cast<int64_t>(width) * height > (1 << 24)) {
    return BAD_VALUE;
  }
  state->width = width;
  state->height = height;
  if (!state->encoder) {
    // Cleared first, so that configuring twice does not keep the parameter sets of the earlier
    // format. A decoder format without them is accepted.
    state->codec_config.clear();
    for (const char* key : {"csd-0", "csd-1"}) {
      sp<ABuffer> csd;
      if (format.findBuffer(key, &csd) && csd && csd->size() > 0) {
        state->codec_config.push_back(with_start_code(csd));
      }
    }
    return OK;
  }
  int32_t color = 0;
  int32_t bitrate = 0;
  float rate = 0;
  // The rate test is written as a negated range so that a NaN, which fails every comparison, is
  // refused too.
  if (!format.findInt32("color-format", &color) ||
      (color != kColorFormatYUV420Planar && color != kColorFormatYUV420SemiPlanar &&
       color != kColorFormatYUV420SemiPlanarCrCb) ||
      !format.findInt32("bitrate", &bitrate) || bitrate <= 0 || !find_frame_rate(format, &rate) ||
      !(rate > 0 && rate <= 240)) {
    return BAD_VALUE;
  }
  // These two are optional: a format without them gets an interval of one second and no parameter
  // sets in front of IDR frames.
  int32_t interval = 1;
  int32_t prepend = 0;
  format.findInt32("i-frame-interval", &interval);
  format.findInt32("prepend-sps-pps-to-idr-frames", &prepend);
  state->color_format = color;
  state->bitrate = bitrate;
  state->frame_rate = rate;
  // The period is counted in frames and rounded down: 15 fps with an interval of 1 gives 15, 29.97
  // fps gives 29. An interval of zero or less gives 0.
  state->idr_period = interval > 0 ? static_cast<int32_t>(rate * static_cast<float>(interval)) : 0;
  state->prepend_parameter_sets = prepend == 1;
  return OK;
}

// Needs backend_mutex held, since a coding call on another thread uses these objects under that
// lock.
void release_backend(State& state) {
  state.h264_encoder.reset();
  state.h264_decoder.reset();
}

// Ends the running phase: work already posted is dropped, buffers go, waiters wake.
void end_run(State& state, Phase next) {
  // The callers hold both mutexes. The new generation tells work begun in the old run that its
  // buffers are gone, and the phase is set before the waiters are woken, so they find it is no
  // longer kStarted and return INVALID_OPERATION.
  ++state.generation;
  state.phase = next;
  state.inputs.clear();
  state.input_owner.clear();
  state.input_time_us.clear();
  state.staged.clear();
  state.outputs.clear();
  state.output_held.clear();
  state.output_filled.clear();
  state.pending.clear();
  state.input_freed.notify_all();
  state.output_changed.notify_all();
}

// "<call> <role> <key=value ...>".
std::string call_line(const char* call, const State& state, const sp<AMessage>& message) {
  std::string line(call);
  line += ' ';
  line += state.role();
  if (message) {
    line += ' ';
    line += message->describe();
  }
  return line;
}

// Journals the call and looks it up in the fault plan: true, with the status to fail with, when
// the plan names it.
bool call_fails(const char* call, const State& state, const sp<AMessage>& message,
                status_t* status) {
  return journal_and_take_fault(call_line(call, state, message), call, status);
}

// For a negative timeout the result lies in the past, which does no harm because wait_change does
// not use the deadline then.
std::chrono::steady_clock::time_point deadline_after(int64_t timeout_us) {
  return std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
}

// Waits for a change until the deadline; false when the time is up.
bool wait_change(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                 int64_t timeout_us, std::chrono::steady_clock::time_point deadline) {
  // Zero polls, a negative timeout waits without end, and a positive one is in microseconds. True
  // only means that it is worth looking again: wakeups may be spurious, so callers loop and
  // recheck the phase and the buffers under the lock.
  if (timeout_us == 0) return false;
  if (timeout_us < 0) {
    changed.wait(lock);
    return true;
  }
  return changed.wait_until(lock, deadline) == std::cv_status::no_timeout ||
         std::chrono::steady_clock::now() < deadline;
}

}  // namespace

MediaCodec::MediaCodec(const sp<ALooper>& looper, bool encoder)
    : encoder_(encoder), looper_(looper), state_(std::make_shared<State>(encoder)) {}

// Takes the locks in the same order as stop and release. Ending the run again after a release is
// harmless, as the containers are already empty.
MediaCodec::~MediaCodec() {
  std::lock_guard backend(state_->backend_mutex);
  std::lock_guard lock(state_->mutex);
  end_run(*state_, Phase::kReleased);
  release_backend(*state_);
}

sp<MediaCodec> MediaCodec::CreateByType(const sp<ALooper>& looper, const AString& mime,
                                        bool encoder, status_t* err) {
  status_t status = OK;
  // The line is journaled even when the type is then refused. A planned fault has already set the
  // status, so its branch is empty and only skips the type check.
  if (journal_and_take_fault(
          std::string("create ") + mime.c_str() + (encoder ? " encoder" : " decoder"), "create",
          &status)) {
  } else if (!looper || !(mime == MEDIA_MIMETYPE_VIDEO_AVC)) {
    status = NAME_NOT_FOUND;
  }
  if (err) *err = status;
  if (status != OK) return nullptr;
  return sp<MediaCodec>(new MediaCodec(looper, encoder));
}

status_t MediaCodec::configure(const sp<AMessage>& format, Surface* /*surface*/,
                               ICrypto* /*crypto*/, uint32_t /*flags*/) {
  State& state = *state_;
  status_t status = OK;
  // A planned fault returns before the phase or the format is touched, so the same call can simply
  // be made again.
  if (call_fails("configure", state, format, &status)) return status;
  std::lock_guard lock(state.mutex);
  // A started codec has to be stopped before it takes another format, because its buffers were
  // sized from the current one.
  if (state.phase != Phase::kUninitialized && state.phase != Phase::kConfigured) {
    return INVALID_OPERATION;
  }
  if (!format) return BAD_VALUE;
  status = read_format(*format, &state);
  // A refused format also undoes an earlier good one, so start cannot run on half-written
  // settings. A null format returns above this and leaves the phase alone.
  state.phase = status == OK ? Phase::kConfigured : Phase::kUninitialized;
  return status;
}

status_t MediaCodec::start() {
  State& state = *state_;
  status_t status = OK;
  if (call_fails("start", state, nullptr, &status)) return status;
  std::lock_guard backend(state.backend_mutex);
  std::lock_guard lock(state.mutex);
  if (state.phase != Phase::kConfigured) return INVALID_OPERATION;
  // One 4:2:0 picture: full luma plus two quarter-size chroma planes. 176 x 144 gives 25344 +
  // 12672 = 38016 bytes.
  const size_t frame = static_cast<size_t>(state.width) * state.height * 3 / 2;
  std::vector<uint8_t> parameter_sets;
  if (encoder_) {
    state.h264_encoder = platform::media::H264Encoder::create(
        {state.width, state.height, state.frame_rate, state.bitrate, state.idr_period});
    // The parameter sets are fetched before the phase changes. When the backend cannot be made or
    // has none, the codec stays configured and start may be tried again.
    if (state.h264_encoder) parameter_sets = state.h264_encoder->parameter_sets();
    if (parameter_sets.empty()) {
      state.h264_encoder.reset();
      return BAD_VALUE;
    }
  } else {
    state.h264_decoder = platform::media::H264Decoder::create();
    if (!state.h264_decoder) return BAD_VALUE;
  }
  state.phase = Phase::kStarted;
  // An encoder input holds exactly one picture. A decoder input has at least 64 KiB, since a
  // compressed picture of a small format may need more than its raw size: for 176 x 144 that is
  // 65536 instead of 38016.
  allocate(&state.inputs, encoder_ ? frame : std::max<size_t>(frame, 64 * 1024));
  state.input_owner.assign(kBufferCount, State::Owner::kCodec);
  state.input_time_us.assign(kBufferCount, 0);
  state.staged.assign(kBufferCount, {});
  state.output_capacity = frame;
  allocate(&state.outputs, frame);
  // Held means that the client has dequeued the buffer; filled means that a picture was decoded
  // into it and still waits in pending. A buffer is free for the next output only when neither is
  // set.
  state.output_held.assign(kBufferCount, false);
  state.output_filled.assign(kBufferCount, false);
  // Zero is no size a format can have, so no picture size counts as announced in a new run.
  state.announced_width = state.announced_height = 0;
  if (encoder_) {
    // The client hears of the format first and gets the parameter sets next, ahead of the first
    // frame.
    state.pending.push_back(State::Output::info(INFO_FORMAT_CHANGED));
    state.pending.push_back(
        State::Output::data(std::move(parameter_sets), BUFFER_FLAG_CODECCONFIG, 0));
  } else {
    // Comes last, when the decoder, the phase and the buffers are in place; both locks are held
    // during the call.
    codec_work::decode_codec_config(state);
  }
  return OK;
}

status_t MediaCodec::stop() {
  State& state = *state_;
  status_t status = OK;
  if (call_fails("stop", state, nullptr, &status)) return status;
  std::lock_guard backend(state.backend_mutex);
  std::lock_guard lock(state.mutex);
  // Stopping a codec that was never started succeeds. Afterwards it has to be configured again
  // before start, as the phase goes back to uninitialized.
  if (state.phase == Phase::kReleased) return INVALID_OPERATION;
  end_run(state, Phase::kUninitialized);
  release_backend(state);
  return OK;
}

status_t MediaCodec::release() {
  State& state = *state_;
  // Only journaled: the fault plan is not asked, so a release cannot be made to fail. It may be
  // repeated, and waits for a coding call in progress because that holds backend_mutex.
  journal(call_line("release", state, nullptr));
  std::lock_guard backend(state.backend_mutex);
  std::lock_guard lock(state.mutex);
  end_run(state, Phase::kReleased);
  release_backend(state);
  return OK;
}

status_t MediaCodec::getInputBuffers(std::vector<sp<ABuffer>>* buffers) const {
  status_t status = OK;
  // The buffer getters and the dequeue calls ask the fault plan without writing a journal line.
  // The vector given out shares its buffers with the codec.
  if (take_fault("getInputBuffers", &status)) return status;
  std::lock_guard lock(state_->mutex);
  if (state_->phase != Phase::kStarted) return INVALID_OPERATION;
  *buffers = state_->inputs;
  return OK;
}

status_t MediaCodec::getOutputBuffers(std::vector<sp<ABuffer>>* buffers) const {
  status_t status = OK;
  if (take_fault("getOutputBuffers", &status)) return status;
  std::lock_guard lock(state_->mutex);
  if (state_->phase != Phase::kStarted) return INVALID_OPERATION;
  *buffers = state_->outputs;
  return OK;
}

status_t MediaCodec::dequeueInputBuffer(size_t* index, int64_t timeoutUs) {
  State& state = *state_;
  status_t status = OK;
  if (take_fault("dequeueInputBuffer", &status)) return status;
  // Fixed before the lock is taken, so time spent on the lock or on wakeups that bring nothing
  // counts against the timeout.
  const auto deadline = deadline_after(timeoutUs);
  std::unique_lock lock(state.mutex);
  for (;;) {
    if (state.phase != Phase::kStarted) return INVALID_OPERATION;
    // The lowest free index wins. The range is opened to the full capacity again because the last
    // queueInputBuffer may have narrowed it.
    for (size_t i = 0; i < state.inputs.size(); ++i) {
      if (state.input_owner[i] == State::Owner::kCodec) {
        state.input_owner[i] = State::Owner::kClient;
        state.inputs[i]->setRange(0, state.inputs[i]->capacity());
        *index = i;
        return OK;
      }
    }
    if (!wait_change(lock, state.input_freed, timeoutUs, deadline)) return WOULD_BLOCK;
  }
}

status_t MediaCodec::queueInputBuffer(size_t index, size_t offset, size_t size,
                                      int64_t presentationTimeUs, uint32_t flags,
                                      AString* /*errorDetailMsg*/) {
  State& state = *state_;
  // The longest line, with 20-character numbers and a 10-digit flags value, has 150 characters, so
  // nothing is cut off.
  char line[160];
  std::snprintf(line, sizeof(line),
                "queueInputBuffer %s index=%zu offset=%zu size=%zu timeUs=%" PRId64 " flags=%u",
                state.role(), index, offset, size, presentationTimeUs, flags);
  status_t status = OK;
  if (journal_and_take_fault(line, "queueInputBuffer", &status)) return status;
  // The unit is encoded or decoded here, on the caller's thread, before the call returns: its
  // output waits in `pending` (in an output buffer when one is free, else in a picture of its
  // own until one is), so a dequeueOutputBuffer right after finds it.
  std::lock_guard backend(state.backend_mutex);
  std::unique_lock lock(state.mutex);
  if (state.phase != Phase::kStarted) return INVALID_OPERATION;
  // Only a buffer the client has dequeued can be queued, so queueing the same index twice is
  // refused the second time.
  if (index >= state.inputs.size() || state.input_owner[index] != State::Owner::kClient) {
    return BAD_VALUE;
  }
  const sp<ABuffer> buffer = state.inputs[index];
  const size_t frame = static_cast<size_t>(state.width) * state.height * 3 / 2;
  // Compared by subtraction, since offset + size could wrap around. With a capacity of 38016,
  // offset 1 and size 38016 fail because only 38015 bytes are left.
  if (offset > buffer->capacity() || size > buffer->capacity() - offset) return BAD_VALUE;
  if (size == 0) {
    // Empty, it carries nothing: back to the free buffers, the way a caller gives back a buffer
    // it took and will not fill.
    state.input_owner[index] = State::Owner::kCodec;
    state.input_freed.notify_all();
    return OK;
  }
  // An encoder input must hold the whole picture. On this and the earlier BAD_VALUE returns the
  // buffer stays with the client, which may queue it again with a correct range.
  if (encoder_ && size < frame) return BAD_VALUE;
  buffer->setRange(offset, size);
  // Queued keeps dequeueInputBuffer from handing the buffer out while its bytes are still being
  // read.
  state.input_owner[index] = State::Owner::kQueued;
  state.input_time_us[index] = presentationTimeUs;
  const uint64_t generation = state.generation;
  if (encoder_ && state.color_format != kColorFormatYUV420Planar) {
    // The chroma is made planar without holding the state: output may be dequeued meanwhile.
    const size_t luma = static_cast<size_t>(state.width) * state.height;
    // Copied while the lock is held, for use after it is dropped.
    const int32_t color = state.color_format;
    lock.unlock();
    std::vector<uint8_t> chroma = state.pictures.take();
    // Only the chroma is rearranged, into a buffer from the pool; the luma stays in the input. At
    // 176 x 144 the interleaved pairs start at byte 25344 and there are 6336 of them.
    codec_work::planar_chroma(buffer->data() + luma, luma / 4, color, &chroma);
    lock.lock();
    if (state.generation != generation) return INVALID_OPERATION;
    state.staged[index] = std::move(chroma);
  }
  // The state lock is dropped for the slow part so that other threads can dequeue and release
  // meanwhile. backend_mutex stays held, so units are coded one at a time, in the order their
  // calls got it.
  lock.unlock();
  if (encoder_) {
    codec_work::encode(state, generation, index);
  } else {
    codec_work::decode(state, generation, index);
  }
  return OK;
}

status_t MediaCodec::dequeueOutputBuffer(size_t* index, size_t* offset, size_t* size,
                                         int64_t* presentationTimeUs, uint32_t* flags,
                                         int64_t timeoutUs) {
  State& state = *state_;
  status_t status = OK;
  if (take_fault("dequeueOutputBuffer", &status)) return status;
  const auto deadline = deadline_after(timeoutUs);
  std::unique_lock lock(state.mutex);
  for (;;) {
    if (state.phase != Phase::kStarted) return INVALID_OPERATION;
    // Outputs leave strictly in order: an INFO status is returned by itself when it reaches the
    // front, and the picture behind it needs another call.
    while (!state.pending.empty()) {
      State::Output& next = state.pending.front();
      // The new buffers start out free, so an index the client still holds from the old set is
      // refused by releaseOutputBuffer from here on.
      if (next.status == INFO_OUTPUT_BUFFERS_CHANGED) {
        // Every picture before it has been dequeued: none waits in the old buffers.
        allocate(&state.outputs, next.capacity);
        state.output_held.assign(kBufferCount, false);
        state.output_filled.assign(kBufferCount, false);
      }
      if (next.status != OK) {
        // Copied out because next refers to the entry that pop_front destroys.
        const status_t info = next.status;
        state.pending.pop_front();
        return info;
      }
      if (next.buffer >= 0) {  // decoded straight into its output buffer
        const auto filled = static_cast<size_t>(next.buffer);
        // Ownership passes from the waiting picture to the client without a copy.
        state.output_filled[filled] = false;
        state.output_held[filled] = true;
        state.outputs[filled]->setRange(0, next.filled);
        *index = filled;
        *offset = 0;
        *size = next.filled;
        *presentationTimeUs = next.time_us;
        *flags = next.flags;
        state.pending.pop_front();
        return OK;
      }
      if (next.bytes.size() > state.outputs.front()->capacity()) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "%s: output of %zu bytes dropped, over the buffer capacity %zu",
                            state.role(), next.bytes.size(), state.outputs.front()->capacity());
        // Only the decoder's pictures return to the pool here; the bytes of an encoder output are
        // freed with the entry.
        if (!encoder_) state.pictures.give(std::move(next.bytes));
        state.pending.pop_front();
        continue;
      }
      size_t free = 0;
      while (free < state.outputs.size() &&
             (state.output_held[free] || state.output_filled[free])) {
        ++free;
      }
      // The entry stays at the front and the call waits; releaseOutputBuffer wakes it once a
      // buffer is free.
      if (free == state.outputs.size()) break;
      const sp<ABuffer>& buffer = state.outputs[free];
      std::memcpy(buffer->base(), next.bytes.data(), next.bytes.size());
      buffer->setRange(0, next.bytes.size());
      state.output_held[free] = true;
      *index = free;
      *offset = 0;
      *size = next.bytes.size();
      *presentationTimeUs = next.time_us;
      *flags = next.flags;
      if (!encoder_) state.pictures.give(std::move(next.bytes));
      state.pending.pop_front();
      return OK;
    }
    if (!wait_change(lock, state.output_changed, timeoutUs, deadline)) return WOULD_BLOCK;
  }
}

status_t MediaCodec::releaseOutputBuffer(size_t index) {
  std::lock_guard lock(state_->mutex);
  if (state_->phase != Phase::kStarted) return INVALID_OPERATION;
  // The held flag makes a second release of the same index, or one of a buffer never dequeued, a
  // BAD_VALUE.
  if (index >= state_->outputs.size() || !state_->output_held[index]) return BAD_VALUE;
  state_->output_held[index] = false;
  // A picture may be waiting in pending for just this buffer.
  state_->output_changed.notify_all();
  return OK;
}

// Draws nothing; configure ignores its surface as well.
status_t MediaCodec::renderOutputBufferAndRelease(size_t index) {
  return releaseOutputBuffer(index);
}

status_t MediaCodec::setParameters(const sp<AMessage>& params) {
  State& state = *state_;
  status_t status = OK;
  if (call_fails("setParameters", state, params, &status)) return status;
  std::lock_guard backend(state.backend_mutex);
  std::lock_guard lock(state.mutex);
  if (state.phase == Phase::kReleased) return INVALID_OPERATION;
  int32_t bitrate = 0;
  // Parameters without a bitrate are accepted and ignored, for a decoder too.
  if (!params || !params->findInt32("video-bitrate", &bitrate)) return OK;
  if (!encoder_) return INVALID_OPERATION;
  if (bitrate <= 0) return BAD_VALUE;
  // Kept even when not started, so that the next start creates the encoder with it. A later
  // configure replaces it.
  state.bitrate = bitrate;
  if (state.phase == Phase::kStarted) codec_work::set_bitrate(state, bitrate);
  return OK;
}

status_t MediaCodec::requestIDRFrame() {
  State& state = *state_;
  status_t status = OK;
  if (call_fails("requestIDRFrame", state, nullptr, &status)) return status;
  std::lock_guard backend(state.backend_mutex);
  std::lock_guard lock(state.mutex);
  if (!encoder_ || state.phase == Phase::kReleased) return INVALID_OPERATION;
  // Before start there is no encoder to ask: the call succeeds and leaves nothing behind.
  if (state.phase == Phase::kStarted) codec_work::request_idr(state);
  return OK;
}

}  // namespace android
