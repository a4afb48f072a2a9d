/*
 * Runs the ffmpeg and ffprobe programs to make frames, code streams, decode them and read stream
 * facts, and compares decoded pictures by luma PSNR. Each helper passes media through files with
 * fixed names in the caller's directory, so a second call with the same directory overwrites the
 * file of the first. A failed run marks the test as failed but does not stop it.
 */
#include "media_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "htest/process.h"

namespace mirafon_test {

namespace {

// Uses EXPECT because ASSERT cannot return from a function with a value; after a failure the
// caller still goes on to read its output file.
std::string run_ffmpeg(const std::vector<std::string>& args) {
  // -y lets ffmpeg replace an existing output file without asking.
  std::vector<std::string> argv = {"-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const htest::ProcessResult result = htest::run_program("ffmpeg", argv);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

std::string size_of(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

std::string test_frames(const htest::TempDir& dir, int w, int h, int fps, int count,
                        const std::string& pix_fmt) {
  const std::string out = dir.file("frames_" + pix_fmt + ".yuv");
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size_of(w, h) + ":rate=" + std::to_string(fps),
              "-frames:v", std::to_string(count), "-pix_fmt", pix_fmt, "-f", "rawvideo", out});
  return htest::read_file(out);
}

std::string x264_stream(const htest::TempDir& dir, int w, int h, int count) {
  const std::string out = dir.file("x264.h264");
  // The bitstream filter removes access unit delimiters, so none precede the coded pictures.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size_of(w, h) + ":rate=30", "-frames:v",
              std::to_string(count), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v",
              "baseline", "-bsf:v", "h264_metadata=aud=remove", "-f", "h264", out});
  return htest::read_file(out);
}

std::string ffmpeg_decode(const htest::TempDir& dir, const std::string& stream) {
  const std::string in = dir.file("decode_in.h264");
  const std::string out = dir.file("decode_out.yuv");
  htest::write_file(in, stream);
  run_ffmpeg({"-f", "h264", "-i", in, "-pix_fmt", "yuv420p", "-f", "rawvideo", out});
  return htest::read_file(out);
}

StreamFacts probe(const htest::TempDir& dir, const std::string& stream) {
  const std::string in = dir.file("probe.h264");
  htest::write_file(in, stream);
  // -count_frames makes ffprobe decode the stream, which is what fills nb_read_frames.
  const htest::ProcessResult result = htest::run_program(
      "ffprobe",
      {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", in});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  StreamFacts facts;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    // Lines without '=' are skipped, and a key that never comes leaves its default in facts.
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") facts.codec = value;
    if (key == "width") facts.width = std::stoi(value);
    if (key == "height") facts.height = std::stoi(value);
    if (key == "nb_read_frames") facts.frames = std::stoi(value);
  }
  return facts;
}

double psnr_y(const std::string& a, const std::string& b, int w, int h) {
  // At 176 x 144 the luma is 25344 bytes and the whole frame 38016.
  const size_t frame = static_cast<size_t>(w) * h * 3 / 2;
  const size_t luma = static_cast<size_t>(w) * h;
  double squared = 0;
  size_t samples = 0;
  // Only frames whole in both strings count; a partial or extra tail is ignored.
  for (size_t f = 0; (f + 1) * frame <= a.size() && (f + 1) * frame <= b.size(); ++f) {
    for (size_t i = 0; i < luma; ++i) {
      const double d = static_cast<uint8_t>(a[f * frame + i]) -
                       static_cast<double>(static_cast<uint8_t>(b[f * frame + i]));
      squared += d * d;
    }
    samples += luma;
  }
  if (samples == 0) return 0;
  // Equal pictures would divide by zero, so they get 99.
  if (squared == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * samples / squared);
}

}  // namespace mirafon_test
