// One run: 300 frames at 640x480 encoded through MediaCodecEncoder and straight through the
// back end's EncodeFrame; that stream decoded through MediaCodecDecoder and straight through
// DecodeFrameNoDelay; ffmpeg's decode time of it for context. Prints the ratios (goal <= 1.10).
#include <wels/codec_api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec_driver.h"
#include "htest/files.h"
#include "htest/handset_root.h"
#include "htest/process.h"
#include "media_files.h"

namespace {

constexpr int kW = 640;
constexpr int kH = 480;
constexpr int kFrames = 300;
constexpr int kFps = 30;
constexpr int kKbps = 1000;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<std::string> split(const std::string& all, size_t size) {
  std::vector<std::string> frames;
  for (size_t at = 0; at + size <= all.size(); at += size) frames.push_back(all.substr(at, size));
  return frames;
}

// The back end with the settings the codec gives it; returns the time in ms.
double encode_direct(const std::vector<std::string>& i420) {
  ISVCEncoder* encoder = nullptr;
  WelsCreateSVCEncoder(&encoder);
  int quiet = WELS_LOG_QUIET;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt param{};
  encoder->GetDefaultParams(&param);
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iPicWidth = kW;
  param.iPicHeight = kH;
  param.iTargetBitrate = kKbps * 1000;
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = kFps;
  param.iSpatialLayerNum = 1;
  param.uiIntraPeriod = kFps;
  param.eSpsPpsIdStrategy = CONSTANT_ID;
  param.bEnableFrameSkip = false;
  param.iMultipleThreadIdc = 1;
  param.sSpatialLayers[0].iVideoWidth = kW;
  param.sSpatialLayers[0].iVideoHeight = kH;
  param.sSpatialLayers[0].fFrameRate = kFps;
  param.sSpatialLayers[0].iSpatialBitrate = kKbps * 1000;
  param.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  encoder->InitializeExt(&param);
  const auto start = Clock::now();
  size_t bytes = 0;
  for (size_t i = 0; i < i420.size(); ++i) {
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = kW;
    picture.iPicHeight = kH;
    picture.iStride[0] = kW;
    picture.iStride[1] = picture.iStride[2] = kW / 2;
    auto* plane = reinterpret_cast<unsigned char*>(const_cast<char*>(i420[i].data()));
    picture.pData[0] = plane;
    picture.pData[1] = plane + kW * kH;
    picture.pData[2] = plane + kW * kH * 5 / 4;
    picture.uiTimeStamp = static_cast<long long>(i * 1000 / kFps);
    SFrameBSInfo info{};
    encoder->EncodeFrame(&picture, &info);
    bytes += static_cast<size_t>(info.iFrameSizeInBytes);
  }
  const double ms = ms_since(start);
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  std::printf("  back end: %zu bytes\n", bytes);
  return ms;
}

double decode_direct(const mirafon_test::AccessUnits& units) {
  ISVCDecoder* decoder = nullptr;
  WelsCreateDecoder(&decoder);
  int quiet = WELS_LOG_QUIET;
  decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  decoder->Initialize(&param);
  const auto start = Clock::now();
  int pictures = 0;
  std::vector<unsigned char> packed(static_cast<size_t>(kW) * kH * 3 / 2);
  std::vector<std::string> all = {units.sps, units.pps};
  all.insert(all.end(), units.units.begin(), units.units.end());
  for (const std::string& unit : all) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    decoder->DecodeFrameNoDelay(reinterpret_cast<const unsigned char*>(unit.data()),
                                static_cast<int>(unit.size()), planes, &info);
    if (info.iBufferStatus != 1) continue;
    ++pictures;
    // Packed I420, as the codec hands its pictures over.
    const int* stride = info.UsrData.sSystemBuffer.iStride;
    unsigned char* to = packed.data();
    for (int plane = 0; plane < 3; ++plane) {
      const int w = plane == 0 ? kW : kW / 2;
      const int h = plane == 0 ? kH : kH / 2;
      for (int row = 0; row < h; ++row, to += w) {
        std::memcpy(to, planes[plane] + row * stride[plane == 0 ? 0 : 1], w);
      }
    }
  }
  const double ms = ms_since(start);
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
  std::printf("  back end: %d pictures\n", pictures);
  return ms;
}

// As a client at its frame rate does it: each frame is queued before the previous one's
// output is taken, so the copy into the codec overlaps the encoding of the frame before.
bool encode_pipelined(qelv_mirafon::MediaCodecEncoder& encoder,
                      const std::vector<std::string>& frames,
                      std::vector<mirafon_test::EncodedFrame>* out) {
  std::string buffer(static_cast<size_t>(qelv_mirafon::MaxEncodedFrameSize(kW, kH)), '\0');
  auto* room = reinterpret_cast<uint8_t*>(buffer.data());
  size_t pictures = 0;
  const auto take_one = [&] {
    for (int tries = 0; tries < 100; ++tries) {
      int length = 0;
      bool is_config = false, is_key = false;
      if (encoder.GetNextEncodedFrame(room, &length, &is_config, &is_key) != 0) return false;
      if (length == 0) continue;
      out->push_back({buffer.substr(0, static_cast<size_t>(length)), is_config, is_key});
      if (!is_config) {
        ++pictures;
        return true;
      }
    }
    return false;
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    int index = -1;
    uint8_t* data = nullptr;
    while (index < 0) {
      if (encoder.GetInputBuffer(&index, &data, kW, kH, false) != 0) return false;
    }
    std::memcpy(data, frames[i].data(), frames[i].size());
    if (encoder.EncodeOneFrame(data, index, static_cast<uint32_t>(i * 1000 / kFps)) != 0) {
      return false;
    }
    if (i > 0 && !take_one()) return false;
  }
  return take_one() && pictures == frames.size();
}

}  // namespace

int main() {
  htest::HandsetRoot root;  // the codec's journal and log go to a throwaway handset
  htest::TempDir dir;
  const size_t frame = kW * kH * 3 / 2;
  const std::vector<std::string> nv21 =
      split(mirafon_test::test_frames(dir, kW, kH, kFps, kFrames, "nv21"), frame);
  const std::vector<std::string> i420 =
      split(mirafon_test::test_frames(dir, kW, kH, kFps, kFrames, "yuv420p"), frame);

  std::printf("encode %d frames at %dx%d:\n", kFrames, kW, kH);
  qelv_mirafon::MediaCodecEncoder encoder(qelv_mirafon::VIDEO_CODEC_H264);
  encoder.InitEncode(nullptr, false, kW, kH, kFps, kKbps);
  std::vector<mirafon_test::EncodedFrame> out;
  auto start = Clock::now();
  if (!encode_pipelined(encoder, nv21, &out)) {
    std::fprintf(stderr, "encoding failed\n");
    return 1;
  }
  const double encode_class = ms_since(start);
  encoder.Release();
  std::string stream;
  for (const auto& f : out) {
    if (!f.is_config) stream += f.bytes;
  }
  std::printf("  class: %zu bytes\n", stream.size());
  const double encode_back_end = encode_direct(i420);
  std::printf("  class %.1f ms, back end %.1f ms, ratio %.3f (goal <= 1.10)\n", encode_class,
              encode_back_end, encode_class / encode_back_end);

  std::printf("decode that stream:\n");
  qelv_mirafon::MediaCodecDecoder decoder(qelv_mirafon::VIDEO_CODEC_H264);
  decoder.InitDecode();
  size_t pictures = 0;
  start = Clock::now();
  if (!mirafon_test::decode_stream(decoder, stream, kW, kH,
                                   [&](const uint8_t*, size_t) { ++pictures; })) {
    std::fprintf(stderr, "decoding failed\n");
    return 1;
  }
  const double decode_class = ms_since(start);
  decoder.Release();
  std::printf("  class: %zu pictures\n", pictures);
  const double decode_back_end = decode_direct(mirafon_test::split_access_units(stream));
  std::printf("  class %.1f ms, back end %.1f ms, ratio %.3f (goal <= 1.10)\n", decode_class,
              decode_back_end, decode_class / decode_back_end);

  const std::string path = dir.file("bench.h264");
  htest::write_file(path, stream);
  start = Clock::now();
  const htest::ProcessResult ffmpeg =
      htest::run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-threads", "1", "-f",
                                    "h264", "-i", path, "-f", "null", "-"});
  std::printf("ffmpeg decode of the stream (one thread, whole process): %.1f ms, status %d\n",
              ms_since(start), ffmpeg.exit_code);
  return 0;
}
