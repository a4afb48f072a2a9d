// What the encoder and decoder classes share across the process: one platform codec of each
// kind, its buffers and the looper it runs on. Every encoder object uses the one encoder, every
// decoder object the one decoder; a Release on any object ends it for all of them.
#pragma once

#include <cstdint>
#include <vector>

#include "media/stagefright/MediaCodec.h"
#include "media/stagefright/foundation/ABuffer.h"
#include "media/stagefright/foundation/ALooper.h"

namespace qelv_mirafon {

// The constructor argument of both classes; only VIDEO_CODEC_H264 creates a codec.
enum VideoCodecType : int32_t {
  VIDEO_CODEC_H264 = 0,
};

// One platform codec with its buffer vectors: the exported record, field for field. The lock
// that guards it, the numbering of the codecs and what the library keeps of each object are kept
// beside it, out of the record (see shared_codec.h).
struct CodecState {
  android::sp<android::MediaCodec> mCodec;
  std::vector<android::sp<android::ABuffer>> mInputBuffers;
  std::vector<android::sp<android::ABuffer>> mOutputBuffers;
};

extern CodecState decState;
extern android::sp<android::ALooper> mDecoderLooper;

}  // namespace qelv_mirafon

extern qelv_mirafon::CodecState encState;
extern android::sp<android::ALooper> mEncoderLooper;

// A new media buffer of capacity size holding a copy of the bytes, or an empty reference when
// bytes is null or the buffer has no storage (size 0, or the allocation failed).
android::sp<android::ABuffer> ABufferCreateAsCopy(const void* bytes, uint32_t size);
