// A media codec on this host: "video/avc" only, encoder or decoder, over an H.264 library of
// the build host. It works on the looper it was created with: queued input is encoded or
// decoded on that looper's thread, and the output waits there until it is dequeued.
//
// Every call the video-call library relies on is journalled one line each in
// "<root>/.platform/media_codec", and the property "host.media.fail" fails chosen calls once
// each (see platform/media/README.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/stagefright/MediaErrors.h"
#include "media/stagefright/foundation/ABuffer.h"
#include "media/stagefright/foundation/ALooper.h"
#include "media/stagefright/foundation/AMessage.h"
#include "media/stagefright/foundation/AString.h"
#include "utils/RefBase.h"

namespace android {

// Output surfaces and content protection do not exist on this host: callers pass null.
class Surface;
class ICrypto;

class MediaCodec : public RefBase {
 public:
  enum ConfigureFlags : uint32_t { CONFIGURE_FLAG_ENCODE = 1 };
  enum BufferFlags : uint32_t {
    BUFFER_FLAG_SYNCFRAME = 1,
    BUFFER_FLAG_CODECCONFIG = 2,
    BUFFER_FLAG_EOS = 4,
  };

  // A codec for the type on the looper, or null (with *err set) for any type but "video/avc".
  static sp<MediaCodec> CreateByType(const sp<ALooper>& looper, const AString& mime, bool encoder,
                                     status_t* err = nullptr);

  status_t configure(const sp<AMessage>& format, Surface* surface, ICrypto* crypto, uint32_t flags);
  status_t start();
  status_t stop();
  status_t release();

  status_t getInputBuffers(std::vector<sp<ABuffer>>* buffers) const;
  status_t getOutputBuffers(std::vector<sp<ABuffer>>* buffers) const;

  // timeoutUs: 0 returns at once, a negative value waits without end.
  status_t dequeueInputBuffer(size_t* index, int64_t timeoutUs = 0);
  status_t queueInputBuffer(size_t index, size_t offset, size_t size, int64_t presentationTimeUs,
                            uint32_t flags, AString* errorDetailMsg = nullptr);
  status_t dequeueOutputBuffer(size_t* index, size_t* offset, size_t* size,
                               int64_t* presentationTimeUs, uint32_t* flags, int64_t timeoutUs = 0);
  status_t releaseOutputBuffer(size_t index);
  // Nothing is shown on this host: the same as releaseOutputBuffer.
  status_t renderOutputBufferAndRelease(size_t index);

  // Encoder only: "video-bitrate" (bits per second) goes to the running encoder.
  status_t setParameters(const sp<AMessage>& params);
  // Encoder only: the next frame queued is coded as an IDR frame.
  status_t requestIDRFrame();

  struct State;  // the codec's buffers, queues and back end (media_codec.cpp)

 protected:
  ~MediaCodec() override;

 private:
  MediaCodec(const sp<ALooper>& looper, bool encoder);

  const bool encoder_;
  sp<ALooper> looper_;
  std::shared_ptr<State> state_;
};

}  // namespace android
