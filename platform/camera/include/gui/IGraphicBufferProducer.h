// The producer side of a buffer queue: the camera service dequeues buffers from it, draws a
// frame into each and queues it back.
#pragma once

#include <cstdint>

#include "binder/IInterface.h"
#include "ui/Fence.h"
#include "ui/GraphicBuffer.h"

namespace android {

class IGraphicBufferProducer : public IInterface {
 public:
  enum {
    // dequeueBuffer's flags: the slot's buffer must be requested again before use.
    BUFFER_NEEDS_REALLOCATION = 0x1,
    RELEASE_ALL_BUFFERS = 0x2,
  };
  enum { NATIVE_WINDOW_WIDTH = 0, NATIVE_WINDOW_HEIGHT = 1, NATIVE_WINDOW_FORMAT = 2 };

  struct QueueBufferInput {
    int64_t timestamp = 0;
    bool isAutoTimestamp = false;
    int32_t scalingMode = 0;
    uint32_t transform = 0;
    sp<Fence> fence;
  };
  struct QueueBufferOutput {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t transformHint = 0;
    uint32_t numPendingBuffers = 0;
  };

  static const String16& descriptor();

  virtual status_t requestBuffer(int slot, sp<GraphicBuffer>* buf) = 0;
  virtual status_t setBufferCount(int bufferCount) = 0;
  virtual status_t dequeueBuffer(int* slot, sp<Fence>* fence, bool async, uint32_t width,
                                 uint32_t height, uint32_t format, uint32_t usage) = 0;
  virtual status_t queueBuffer(int slot, const QueueBufferInput& input,
                               QueueBufferOutput* output) = 0;
  virtual void cancelBuffer(int slot, const sp<Fence>& fence) = 0;
  virtual int query(int what, int* value) = 0;
  virtual status_t connect(const sp<IBinder>& token, int api, bool producerControlledByApp,
                           QueueBufferOutput* output) = 0;
  virtual status_t disconnect(int api) = 0;

 protected:
  ~IGraphicBufferProducer() override = default;
};

class BnGraphicBufferProducer : public BnInterface<IGraphicBufferProducer> {
 protected:
  ~BnGraphicBufferProducer() override = default;
};

}  // namespace android
