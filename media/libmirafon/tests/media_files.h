// Test media from ffmpeg (an encoder and decoder independent of the library's back end):
// raw frames, H.264 streams, decodes and stream facts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access_units.h"
#include "htest/files.h"

namespace mirafon_test {

// count frames of ffmpeg's test picture at w x h, rate fps, in the pixel format ("nv21",
// "yuv420p"), one after another.
std::string test_frames(const htest::TempDir& dir, int w, int h, int fps, int count,
                        const std::string& pix_fmt);

// An H.264 baseline stream (Annex-B) of the test picture, coded by ffmpeg's libx264.
std::string x264_stream(const htest::TempDir& dir, int w, int h, int count);

// ffmpeg's decode of an H.264 stream as packed yuv420p frames.
std::string ffmpeg_decode(const htest::TempDir& dir, const std::string& stream);

struct StreamFacts {
  std::string codec;
  int width = 0;
  int height = 0;
  int frames = 0;
};
StreamFacts probe(const htest::TempDir& dir, const std::string& stream);

// PSNR of the luma planes over all frames (w x h yuv420p each).
double psnr_y(const std::string& a, const std::string& b, int w, int h);

}  // namespace mirafon_test
