#include "shared_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

qelv_mirafon::CodecState encState;
android::sp<android::ALooper> mEncoderLooper;

namespace qelv_mirafon {

CodecState decState;
sp<android::ALooper> mDecoderLooper;

namespace {

sp<android::ABuffer> buffer_at(CodecState& state, const sp<android::MediaCodec>& codec,
                               const std::vector<sp<android::ABuffer>>& buffers, int64_t index) {
  if (!(state.mCodec == codec) || index < 0 || static_cast<uint64_t>(index) >= buffers.size()) {
    return {};
  }
  return buffers[static_cast<size_t>(index)];
}

// The buffers of the last released codec of a kind, kept (under the state's mLock) until the
// next codec of that kind stores its own: a caller of an object whose codec another object
// released may still be writing into a buffer it was handed; its next call fails.
std::vector<sp<android::ABuffer>>& released_buffers(const CodecState& state) {
  static std::vector<sp<android::ABuffer>> encoder_buffers;
  static std::vector<sp<android::ABuffer>> decoder_buffers;
  return &state == &encState ? encoder_buffers : decoder_buffers;
}

bool is_bound(const CodecState& state, uint64_t* bound) {
  if (!state.mCodec) return false;
  if (*bound == 0) *bound = state.mGeneration;
  return *bound == state.mGeneration;
}

}  // namespace

sp<android::MediaCodec> bound_codec(CodecState& state, uint64_t* bound) {
  std::lock_guard lock(state.mLock);
  return is_bound(state, bound) ? state.mCodec : sp<android::MediaCodec>();
}

size_t smallest_input(CodecState& state, const sp<android::MediaCodec>& codec) {
  std::lock_guard lock(state.mLock);
  if (!(state.mCodec == codec) || state.mInputBuffers.empty()) return 0;
  size_t smallest = SIZE_MAX;
  for (const sp<android::ABuffer>& buffer : state.mInputBuffers) {
    smallest = std::min(smallest, buffer ? buffer->capacity() : 0);
  }
  return smallest;
}

sp<android::ABuffer> input_buffer(CodecState& state, const sp<android::MediaCodec>& codec,
                                  int64_t index) {
  std::lock_guard lock(state.mLock);
  return buffer_at(state, codec, state.mInputBuffers, index);
}

sp<android::ABuffer> output_buffer(CodecState& state, const sp<android::MediaCodec>& codec,
                                   int64_t index) {
  std::lock_guard lock(state.mLock);
  return buffer_at(state, codec, state.mOutputBuffers, index);
}

void store_buffers(CodecState& state, const sp<android::MediaCodec>& codec,
                   std::vector<sp<android::ABuffer>> inputs,
                   std::vector<sp<android::ABuffer>> outputs) {
  std::lock_guard lock(state.mLock);
  if (!(state.mCodec == codec)) return;
  state.mInputBuffers = std::move(inputs);
  state.mOutputBuffers = std::move(outputs);
  released_buffers(state).clear();
}

void store_output_buffers(CodecState& state, const sp<android::MediaCodec>& codec,
                          std::vector<sp<android::ABuffer>> outputs) {
  std::lock_guard lock(state.mLock);
  if (state.mCodec == codec) state.mOutputBuffers = std::move(outputs);
}

void take_all(CodecState& state, uint64_t* bound, sp<android::ALooper>& looper_global,
              sp<android::MediaCodec>* codec, sp<android::ALooper>* looper) {
  std::lock_guard lock(state.mLock);
  if (!is_bound(state, bound)) return;
  *codec = std::move(state.mCodec);
  std::vector<sp<android::ABuffer>>& released = released_buffers(state);
  released = std::move(state.mInputBuffers);
  released.insert(released.end(), state.mOutputBuffers.begin(), state.mOutputBuffers.end());
  state.mInputBuffers.clear();
  state.mOutputBuffers.clear();
  *looper = std::move(looper_global);
}

}  // namespace qelv_mirafon

android::sp<android::ABuffer> ABufferCreateAsCopy(const void* bytes, uint32_t size) {
  if (bytes == nullptr) return {};
  android::sp<android::ABuffer> buffer = new android::ABuffer(size);
  if (buffer->base() == nullptr) return {};
  std::memcpy(buffer->base(), bytes, size);
  return buffer;
}
