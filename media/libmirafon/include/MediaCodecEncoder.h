// H.264 encoding of camera frames (YUV 4:2:0, semi-planar with Cr first) through the
// platform's encoder. Typical use: InitEncode, then per frame GetInputBuffer (which
// configures and starts the codec on first use and after a size change), fill the buffer,
// EncodeOneFrame, and GetNextEncodedFrame until it returns no more; Release at the end.
//
// Returns: 0 success, -1 failure (SetRates: -7 when there is no encoder).
#pragma once

#include <cstdint>
#include <memory>

#include "VideoCodecState.h"

namespace qelv_mirafon {

// The room a caller's buffer needs for GetNextEncodedFrame: one raw frame's size plus 1 KiB
// for the SPS/PPS put in front of key frames. SPS/PPS longer than the slack are not kept.
inline constexpr uint32_t kEncodedFrameSlack = 1024;
inline constexpr int64_t MaxEncodedFrameSize(uint32_t width, uint32_t height) {
  return int64_t{width} * height * 3 / 2 + kEncodedFrameSlack;
}

class MediaCodecEncoder {
 public:
  explicit MediaCodecEncoder(VideoCodecType type);
  ~MediaCodecEncoder();
  MediaCodecEncoder(const MediaCodecEncoder&) = delete;
  MediaCodecEncoder& operator=(const MediaCodecEncoder&) = delete;

  // Creates the process's encoder (and its looper) when there is none; keeps the settings.
  // Width, height and kbps x 1000 must fit a signed 32-bit value. The object works with that
  // encoder from then on: once it has been released (by any object), the object's other calls
  // fail until it calls InitEncode again.
  int InitEncode(void* unused, bool flag, uint32_t width, uint32_t height, uint32_t fps,
                 uint32_t kbps);
  // Configures the encoder from the kept settings and starts it.
  int Config();
  int Start();
  int Stop();

  // An input buffer for a width x height frame: index and bytes, or, when none is free within
  // 10 ms, 0 with index -1 and data null. A negative size is refused, and so is a frame larger
  // than the encoder's input buffers (another object configured it for a smaller size).
  int GetInputBuffer(int* index, uint8_t** data, int width, int height, bool keyFrame);
  // Queues the filled buffer: width x height x 3/2 bytes at the timestamp (caller's unit).
  int EncodeOneFrame(uint8_t* data, int index, uint32_t timestamp);
  // The next encoded frame into out, which must hold MaxEncodedFrameSize(width, height)
  // bytes: the SPS/PPS once (isConfig), then frames, key frames with the SPS/PPS in front.
  // Nothing ready within 100 ms: 0 with *length 0 and both flags false.
  int GetNextEncodedFrame(uint8_t* out, int* length, bool* isConfig, bool* isKey);
  // Copies count bytes to out + *length and adds count to *length; refused (-1) when *length
  // is negative or the sum passes MaxEncodedFrameSize(width, height).
  int AppendFrame(uint8_t* out, int* length, uint8_t* bytes, uint32_t count);

  int SetRates(uint32_t kbps, uint32_t fps);
  int SetBitrate(int kbps);
  // Stops and releases the process's encoder and its looper.
  int Release();

 private:
  // The layout clients are built against, which make the object themselves: these fields, in
  // this order, and nothing more (what the library keeps of an object lives outside it).
  VideoCodecType mType;
  uint32_t mWidth = 0;
  uint32_t mHeight = 0;
  uint32_t mFps = 0;
  uint32_t mKbps = 0;
  bool mConfigured = false;
  bool mReconfigure = false;
  bool mStarted = false;
  bool mFlag = false;
  std::unique_ptr<uint8_t[]> mSpsPps;
  uint32_t mSpsPpsLength = 0;
};

}  // namespace qelv_mirafon
