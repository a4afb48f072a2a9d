/*
 * Wraps an OpenH264 encoder: create configures a single-layer, single-slice stream, encode turns
 * one I420 picture into Annex-B bytes, and collect gathers the library's NAL units into one
 * vector. The units lie in the library's own memory, so they are copied out before the next call.
 * Nothing here locks; callers must keep calls on one encoder apart.
 */
#include "h264_encoder.h"

#include <wels/codec_api.h>

namespace platform::media {

namespace {

constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;

// The NAL unit type of a unit that begins with a start code.
uint8_t nal_type(const uint8_t* unit, int length) {
  // Start codes are 00 00 01 or 00 00 00 01, so the third byte tells them apart. For 00 00 00 01
  // 67 it is 0, the header is at index 4, and 0x67 & 0x1F gives 7, an SPS.
  const int code = length > 3 && unit[2] == 1 ? 3 : 4;
  // A unit with nothing after its start code gets type 0, which collect keeps like any other unit.
  return length > code ? unit[code] & 0x1F : 0;
}

// Appends the units of every layer; parameter sets only when asked for.
void collect(const SFrameBSInfo& info, bool keep_parameter_sets, std::vector<uint8_t>* out) {
  for (int layer = 0; layer < info.iLayerNum; ++layer) {
    const SLayerBSInfo& bs = info.sLayerInfo[layer];
    const uint8_t* unit = bs.pBsBuf;
    for (int i = 0; i < bs.iNalCount; ++i) {
      const int length = bs.pNalLengthInByte[i];
      const uint8_t type = nal_type(unit, length);
      if (keep_parameter_sets || (type != kNalSps && type != kNalPps)) {
        out->insert(out->end(), unit, unit + length);
      }
      // The units of a layer lie back to back, so this step is needed for dropped ones too.
      unit += length;
    }
  }
}

}  // namespace

std::unique_ptr<H264Encoder> H264Encoder::create(const EncoderSettings& settings) {
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) return nullptr;
  std::unique_ptr<H264Encoder> owner(new H264Encoder(encoder, settings));
  int quiet = WELS_LOG_QUIET;  // the back end's own trace would go to standard error
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

  SEncParamExt param{};
  // Fills the whole struct, so the settings must come after it.
  encoder->GetDefaultParams(&param);
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iPicWidth = settings.width;
  param.iPicHeight = settings.height;
  param.iTargetBitrate = settings.bitrate;
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = settings.frame_rate;
  param.iTemporalLayerNum = 1;
  param.iSpatialLayerNum = 1;
  param.uiIntraPeriod = static_cast<unsigned>(settings.idr_period);
  // Parameter set ids stay the same from one IDR frame to the next, so frames stripped of their
  // sets still refer to those handed out earlier.
  param.eSpsPpsIdStrategy = CONSTANT_ID;
  param.bEnableFrameSkip = false;
  param.iMultipleThreadIdc = 1;
  param.iEntropyCodingModeFlag = 0;
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = settings.width;
  layer.iVideoHeight = settings.height;
  layer.fFrameRate = settings.frame_rate;
  // The rate is given for the stream and again for its only layer; the two must agree.
  layer.iSpatialBitrate = settings.bitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (encoder->InitializeExt(&param) != cmResultSuccess) return nullptr;
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return owner;
}

H264Encoder::H264Encoder(ISVCEncoder* encoder, const EncoderSettings& settings)
    : encoder_(encoder), settings_(settings) {}

H264Encoder::~H264Encoder() {
  encoder_->Uninitialize();
  WelsDestroySVCEncoder(encoder_);
}

std::vector<uint8_t> H264Encoder::parameter_sets() {
  SFrameBSInfo info{};
  std::vector<uint8_t> bytes;
  if (encoder_->EncodeParameterSets(&info) == cmResultSuccess) collect(info, true, &bytes);
  return bytes;
}

bool H264Encoder::encode(const Planes& planes, int64_t time_ms, bool keep_parameter_sets,
                         Frame* frame) {
  const int w = settings_.width;
  const int h = settings_.height;
  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = w;
  picture.iPicHeight = h;
  picture.iStride[0] = w;
  // Rows are taken as packed, without padding: a width of 640 gives strides of 640, 320 and 320.
  picture.iStride[1] = picture.iStride[2] = w / 2;
  // The back end reads its input only.
  picture.pData[0] = const_cast<uint8_t*>(planes.luma);
  picture.pData[1] = const_cast<uint8_t*>(planes.cb);
  picture.pData[2] = const_cast<uint8_t*>(planes.cr);
  picture.uiTimeStamp = time_ms;

  SFrameBSInfo info{};
  // On failure the caller's frame is left as it was.
  if (encoder_->EncodeFrame(&picture, &info) != cmResultSuccess) return false;
  frame->bytes.clear();
  frame->idr = info.eFrameType == videoFrameTypeIDR;
  // A skipped picture still returns true, with bytes empty, so callers must check for that before
  // using the frame.
  if (info.eFrameType != videoFrameTypeSkip) collect(info, keep_parameter_sets, &frame->bytes);
  return true;
}

// Takes effect on the next picture encoded; nothing is output here.
void H264Encoder::force_idr() { encoder_->ForceIntraFrame(true); }

bool H264Encoder::set_bitrate(int bitrate) {
  SBitrateInfo info{};
  info.iLayer = SPATIAL_LAYER_ALL;
  info.iBitrate = bitrate;
  if (encoder_->SetOption(ENCODER_OPTION_BITRATE, &info) != cmResultSuccess) return false;
  // Recorded only once accepted, so a refused rate leaves settings_ at the previous one.
  settings_.bitrate = bitrate;
  return true;
}

}  // namespace platform::media
