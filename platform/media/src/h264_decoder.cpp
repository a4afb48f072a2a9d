/*
 * Wraps an OpenH264 decoder: create sets one up, decode feeds it data and points a Picture at the
 * planes it returns, and pack copies those planes out without their row padding. Since the planes
 * stay the library's, pack has to run before the next decode.
 */
#include "h264_decoder.h"

#include <wels/codec_api.h>

#include <cstring>

namespace platform::media {

namespace {

void copy_plane(const uint8_t* from, int stride, int width, int height, uint8_t* to) {
  for (int row = 0; row < height; ++row) {
    std::memcpy(to + static_cast<size_t>(row) * width, from + static_cast<size_t>(row) * stride,
                width);
  }
}

}  // namespace

std::unique_ptr<H264Decoder> H264Decoder::create() {
  ISVCDecoder* decoder = nullptr;
  if (WelsCreateDecoder(&decoder) != 0 || decoder == nullptr) return nullptr;
  // Owned from here on, so the failure return below also destroys the decoder.
  std::unique_ptr<H264Decoder> owner(new H264Decoder(decoder));
  int quiet = WELS_LOG_QUIET;  // the back end's own trace would go to standard error
  decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam param{};
  param.sVideoProperty.size = sizeof(param.sVideoProperty);
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  // Without concealment, damaged data is not patched up into a picture.
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  if (decoder->Initialize(&param) != 0) return nullptr;
  return owner;
}

H264Decoder::~H264Decoder() {
  decoder_->Uninitialize();
  WelsDestroyDecoder(decoder_);
}

bool H264Decoder::decode(const uint8_t* data, size_t size, Picture* picture) {
  if (size == 0 || size > static_cast<size_t>(INT32_MAX)) return false;
  uint8_t* planes[3] = {};
  SBufferInfo info{};
  // The returned state is not looked at: iBufferStatus alone tells whether a picture came out, and
  // parameter sets give none.
  decoder_->DecodeFrameNoDelay(data, static_cast<int>(size), planes, &info);
  if (info.iBufferStatus != 1) return false;
  const SSysMEMBuffer& frame = info.UsrData.sSystemBuffer;
  picture->width = frame.iWidth;
  picture->height = frame.iHeight;
  for (int i = 0; i < 3; ++i) picture->planes[i] = planes[i];
  picture->luma_stride = frame.iStride[0];
  picture->chroma_stride = frame.iStride[1];
  return true;
}

size_t H264Decoder::Picture::packed_size() const {
  // Chroma sides round up: 5x3 has 3x2 chroma planes, so 15 + 2 * 6 = 27 bytes. pack must round
  // the same way, as callers size its target by this.
  const size_t cw = (static_cast<size_t>(width) + 1) / 2;
  const size_t ch = (static_cast<size_t>(height) + 1) / 2;
  return static_cast<size_t>(width) * height + 2 * cw * ch;
}

void H264Decoder::Picture::pack(uint8_t* to) const {
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  copy_plane(planes[0], luma_stride, width, height, to);
  to += static_cast<size_t>(width) * height;
  copy_plane(planes[1], chroma_stride, cw, ch, to);
  to += static_cast<size_t>(cw) * ch;
  copy_plane(planes[2], chroma_stride, cw, ch, to);
}

}  // namespace platform::media
