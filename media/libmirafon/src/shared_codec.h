// Access to the process-wide codec state under its lock: each call takes its own strong
// references and works on them outside the lock.
#pragma once

#include <cstdint>
#include <vector>

#include "VideoCodecState.h"

namespace qelv_mirafon {

using android::sp;

sp<android::MediaCodec> current_codec(CodecState& state);

// Buffer index of the input (or output) vector, or null when the index lies outside it or the
// codec is no longer the current one.
sp<android::ABuffer> input_buffer(CodecState& state, const sp<android::MediaCodec>& codec,
                                  int64_t index);
sp<android::ABuffer> output_buffer(CodecState& state, const sp<android::MediaCodec>& codec,
                                   int64_t index);

// Keeps buffer vectors fetched from codec, unless another codec has taken its place.
void store_buffers(CodecState& state, const sp<android::MediaCodec>& codec,
                   std::vector<sp<android::ABuffer>> inputs,
                   std::vector<sp<android::ABuffer>> outputs);
void store_output_buffers(CodecState& state, const sp<android::MediaCodec>& codec,
                          std::vector<sp<android::ABuffer>> outputs);

// Empties the state and the looper global of its kind, handing their references out.
void take_all(CodecState& state, sp<android::ALooper>& looper_global,
              sp<android::MediaCodec>* codec, sp<android::ALooper>* looper);

}  // namespace qelv_mirafon
