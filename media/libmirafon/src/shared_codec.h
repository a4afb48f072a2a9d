// Access to the process-wide codec state under its lock: each call takes its own strong
// references and works on them outside the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "VideoCodecState.h"

namespace qelv_mirafon {

using android::sp;

// The codec of an object bound to *bound: the state's codec when it is that one, else null (it
// was released, and perhaps another created since). An object not bound yet (0) binds to the
// codec there is.
sp<android::MediaCodec> bound_codec(CodecState& state, uint64_t* bound);

// The smallest capacity of the input buffers kept for codec, 0 when none are kept for it.
size_t smallest_input(CodecState& state, const sp<android::MediaCodec>& codec);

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

// Empties the state and the looper global of its kind, handing their references out, when the
// state's codec is the one an object is bound to; otherwise leaves them and hands out nothing.
void take_all(CodecState& state, uint64_t* bound, sp<android::ALooper>& looper_global,
              sp<android::MediaCodec>* codec, sp<android::ALooper>* looper);

}  // namespace qelv_mirafon
