// H.264 decoding through the platform's decoder into packed I420 frames handed over as bytes.
// Typical use: InitDecode, Config with the SPS and PPS (configures and starts the codec), then
// per frame GetInputBuffer, copy the access unit in, DecodeOneFrame, and GetDecodedFrame until
// it returns 1; each frame goes back with ReleaseOutputBuffer. Release at the end.
//
// Returns: 0 success, -1 failure (GetDecodedFrame: 1 when no frame is ready).
#pragma once

#include <cstdint>

#include "VideoCodecState.h"

namespace qelv_mirafon {

class MediaCodecDecoder {
 public:
  explicit MediaCodecDecoder(VideoCodecType type);
  ~MediaCodecDecoder();
  MediaCodecDecoder(const MediaCodecDecoder&) = delete;
  MediaCodecDecoder& operator=(const MediaCodecDecoder&) = delete;

  // Creates the process's decoder on the looper "DecodeLooper" when there is none. The object
  // works with that decoder from then on: once it has been released (by any object), the
  // object's other calls fail until it calls InitDecode again.
  int InitDecode();
  // Configures the decoder for the picture size with the SPS and PPS (Annex-B or bare NAL
  // units; lengths must not be negative) and starts it.
  int Config(int width, int height, uint8_t* sps, int spsLength, uint8_t* pps, int ppsLength);
  int Start();
  int Stop();

  // A free input buffer: its bytes, capacity and index. Waits up to 2 s for one.
  int GetInputBuffer(uint8_t** data, int* capacity, int* index, bool unused);
  // Queues size bytes (0..capacity) of buffer index, at timestamp90k (90 kHz) as microseconds.
  int DecodeOneFrame(int index, uint8_t* data, int size, int64_t timestamp90k, uint32_t unused);
  // 0 with a decoded frame (index, bytes, size); 1 when none is ready (index -1, data null,
  // size 0); -1 on error.
  int GetDecodedFrame(int* index, uint8_t** data, int* size);
  int ReleaseOutputBuffer(int index);
  int RenderOutputBufferAndRelease(int index);
  int Reset();
  // Stops and releases the process's decoder and its looper.
  int Release();

 private:
  // The layout clients are built against, which make the object themselves: these fields, in
  // this order, and nothing more (what the library keeps of an object lives outside it).
  VideoCodecType mType;
  uint8_t mReserved0 = 0;
  bool mStarted = false;
  int32_t mReserved1 = 0;
  int32_t mPpsLength = 0;
  int32_t mReserved2 = 0;
  int32_t mSpsLength = 0;
  int32_t mReserved3 = 0;
  uint8_t mReserved4 = 1;
};

}  // namespace qelv_mirafon
