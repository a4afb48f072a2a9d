// What the encoder and decoder classes share across the process: one platform codec of each
// kind, its buffers and the looper it runs on. Every encoder object uses the one encoder, every
// decoder object the one decoder; a Release on any object ends it for all of them.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "media/stagefright/MediaCodec.h"
#include "media/stagefright/foundation/ABuffer.h"
#include "media/stagefright/foundation/ALooper.h"

namespace qelv_mirafon {

// The constructor argument of both classes; only VIDEO_CODEC_H264 creates a codec.
enum VideoCodecType : int32_t {
  VIDEO_CODEC_H264 = 0,
};

// One platform codec with its buffer vectors. mLock guards the fields and the looper global of
// the same kind; each call takes its own strong references under it and works on those, so a
// codec released meanwhile answers with an error instead of going away under it. mGeneration
// numbers the codecs created (from 1): an object works only with the codec it was set up with,
// so that after a Release a later codec is never mistaken for it.
struct CodecState {
  std::mutex mLock;
  android::sp<android::MediaCodec> mCodec;
  std::vector<android::sp<android::ABuffer>> mInputBuffers;
  std::vector<android::sp<android::ABuffer>> mOutputBuffers;
  uint64_t mGeneration = 0;
};

extern CodecState decState;
extern android::sp<android::ALooper> mDecoderLooper;

}  // namespace qelv_mirafon

extern qelv_mirafon::CodecState encState;
extern android::sp<android::ALooper> mEncoderLooper;

// A new media buffer of capacity size holding a copy of the bytes, or an empty reference when
// bytes is null or the buffer has no storage (size 0, or the allocation failed).
android::sp<android::ABuffer> ABufferCreateAsCopy(const void* bytes, uint32_t size);
