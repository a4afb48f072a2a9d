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
  std::unique_ptr<H264Decoder> owner(new H264Decoder(decoder));
  int quiet = WELS_LOG_QUIET;  // the back end's own trace would go to standard error
  decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam param{};
  param.sVideoProperty.size = sizeof(param.sVideoProperty);
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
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
  decoder_->DecodeFrameNoDelay(data, static_cast<int>(size), planes, &info);
  if (info.iBufferStatus != 1) return false;
  const SSysMEMBuffer& frame = info.UsrData.sSystemBuffer;
  const int w = frame.iWidth;
  const int h = frame.iHeight;
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  picture->width = w;
  picture->height = h;
  picture->i420.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
  uint8_t* out = picture->i420.data();
  copy_plane(planes[0], frame.iStride[0], w, h, out);
  out += static_cast<size_t>(w) * h;
  copy_plane(planes[1], frame.iStride[1], cw, ch, out);
  out += static_cast<size_t>(cw) * ch;
  copy_plane(planes[2], frame.iStride[1], cw, ch, out);
  return true;
}

}  // namespace platform::media
