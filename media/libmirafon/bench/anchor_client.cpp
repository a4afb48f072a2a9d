// The benchmark's anchor: a client that calls the H.264 back end (openh264) directly, with the
// settings and input the library's codec hands it, one thread, nothing else linked.
//
//   mirafon_anchor encode W H FPS KBPS I420_FRAMES OUT_H264
//   mirafon_anchor decode W H H264_STREAM OUT_I420
#include <wels/codec_api.h>

#include <cstring>
#include <vector>

#include "access_units.h"
#include "client_files.h"

namespace {

using mirafon_bench::ClientArgs;
using mirafon_bench::Output;

// A failure sets status, which ends the loop, but control still reaches the cleanup at the end, so
// the encoder is destroyed on every path once it has been created.
int encode(const ClientArgs& args) {
  mirafon_bench::Input input(args.in);
  Output out(args.out);
  ISVCEncoder* encoder = nullptr;
  // The files are tested first, so no encoder is created when one of them did not open.
  if (!input.ok() || !out.ok() || WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) {
    return 1;
  }
  int quiet = WELS_LOG_QUIET;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt param{};
  // Fills in the whole struct, so it has to come before the assignments below or it would
  // overwrite them.
  encoder->GetDefaultParams(&param);
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iPicWidth = args.width;
  param.iPicHeight = args.height;
  // The encoder takes bits per second: 1000 kbps becomes 1000000.
  param.iTargetBitrate = args.kbps * 1000;
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = static_cast<float>(args.fps);
  param.iTemporalLayerNum = 1;
  param.iSpatialLayerNum = 1;
  param.uiIntraPeriod = static_cast<unsigned>(args.fps);  // a key frame a second
  param.eSpsPpsIdStrategy = CONSTANT_ID;
  // With skipping on, the rate control could drop pictures, and the stream would hold fewer than
  // were read.
  param.bEnableFrameSkip = false;
  param.iMultipleThreadIdc = 1;
  param.iEntropyCodingModeFlag = 0;
  // The one spatial layer is the whole picture, so it repeats the size, rate and bitrate set
  // above.
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = args.width;
  layer.iVideoHeight = args.height;
  layer.fFrameRate = static_cast<float>(args.fps);
  layer.iSpatialBitrate = args.kbps * 1000;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  int status = encoder->InitializeExt(&param) == cmResultSuccess ? 0 : 1;
  const int w = args.width, h = args.height;
  std::vector<uint8_t> frame(args.frame_size());
  // The read fails on a last piece shorter than a frame, which ends the loop without encoding it.
  // At 30 fps picture 1 is at 33 ms and gets stamp 0; picture 30 is at 1000 ms and gets stamp 1.
  for (long long n = 0; status == 0 && input.read(frame.data(), frame.size()); ++n) {
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = w;
    picture.iPicHeight = h;
    picture.iStride[0] = w;
    picture.iStride[1] = picture.iStride[2] = w / 2;
    // The three planes lie back to back in the one buffer. At 640x480 the second starts at 307200
    // and the third at 307200 + 320 * 240 = 384000.
    picture.pData[0] = frame.data();
    picture.pData[1] = frame.data() + w * h;
    picture.pData[2] = frame.data() + w * h + (w / 2) * (h / 2);
    // The time the codec hands on: the client's millisecond stamp, taken as microseconds.
    picture.uiTimeStamp = n * 1000 / args.fps / 1000;
    SFrameBSInfo info{};
    if (encoder->EncodeFrame(&picture, &info) != cmResultSuccess) status = 1;
    for (int l = 0; status == 0 && l < info.iLayerNum; ++l) {
      const SLayerBSInfo& bs = info.sLayerInfo[l];
      int size = 0;
      // A layer's NAL units are contiguous in pBsBuf, so the sum of their lengths is the number of
      // bytes to write.
      for (int n = 0; n < bs.iNalCount; ++n) size += bs.pNalLengthInByte[n];
      if (!out.write(bs.pBsBuf, static_cast<size_t>(size))) status = 1;
    }
  }
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  // Buffered bytes may fail to reach the file only at the close, so its result counts as well.
  return out.close() ? status : 1;
}

int decode(const ClientArgs& args) {
  const mirafon_test::AccessUnits units =
      mirafon_test::split_access_units(mirafon_bench::Input(args.in).whole());
  Output out(args.out);
  ISVCDecoder* decoder = nullptr;
  if (!out.ok() || WelsCreateDecoder(&decoder) != 0 || decoder == nullptr) return 1;
  int quiet = WELS_LOG_QUIET;
  decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam param{};
  param.sVideoProperty.size = sizeof(param.sVideoProperty);
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  int status = decoder->Initialize(&param) == 0 ? 0 : 1;
  std::vector<unsigned char> packed(args.frame_size());
  // The parameter sets go in first, as no slice can be decoded without them. The list holds
  // pointers into units, which must stay unchanged while it is used.
  std::vector<const std::string*> all = {&units.sps, &units.pps};
  for (const std::string& unit : units.units) all.push_back(&unit);
  for (const std::string* unit : all) {
    if (status != 0) break;
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    decoder->DecodeFrameNoDelay(reinterpret_cast<const unsigned char*>(unit->data()),
                                static_cast<int>(unit->size()), planes, &info);
    // The parameter sets yield no picture, so nothing is written for them.
    if (info.iBufferStatus != 1) continue;
    // Packed I420, as the library hands its pictures over.
    const int* stride = info.UsrData.sSystemBuffer.iStride;
    unsigned char* to = packed.data();
    for (int plane = 0; plane < 3; ++plane) {
      const int w = plane == 0 ? args.width : args.width / 2;
      const int h = plane == 0 ? args.height : args.height / 2;
      for (int row = 0; row < h; ++row, to += w) {
        // The decoder's rows can be wider than the picture, so each is copied by its stride. Both
        // chroma planes share stride[1]. At 640x480 this packs 307200 + 2 * 76800 = 460800 bytes,
        // exactly the buffer.
        std::memcpy(to, planes[plane] + static_cast<size_t>(row) * stride[plane == 0 ? 0 : 1], w);
      }
    }
    if (!out.write(packed.data(), packed.size())) status = 1;
  }
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
  return out.close() ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ClientArgs args;
  if (!args.parse(argc, argv)) {
    std::fprintf(stderr,
                 "usage: mirafon_anchor encode W H FPS KBPS I420_FRAMES OUT_H264\n"
                 "       mirafon_anchor decode W H H264_STREAM OUT_I420\n");
    // Status 2 marks a wrong command line, apart from the 1 of a failed run.
    return 2;
  }
  return args.encode ? encode(args) : decode(args);
}
