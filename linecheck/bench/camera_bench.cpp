// The camera preview's frame callback at 720 × 1280 with 4-byte pixels (a 1280 × 720 frame of
// the back camera: rotation by 270, copy into the draw surface; the back end's flip stubbed)
// against a plain memcpy of the same bytes. Goal: at most 4 × the memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "core/graphics.h"
#include "htest/display.h"
#include "htest/handset_root.h"

namespace {

using namespace linecheck;

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
constexpr size_t kScreen = static_cast<size_t>(kWidth) * kHeight * 4;

// A frame of the camera's own orientation: kHeight wide, kWidth high.
std::vector<unsigned char> camera_frame() {
  std::vector<unsigned char> frame(kScreen);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 7);
  return frame;
}

void BM_CameraDrawCb(benchmark::State& state) {
  std::vector<unsigned char> frame = camera_frame();
  for (auto _ : state) {
    camera_draw_cb(kHeight, kWidth, frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kScreen));
}
BENCHMARK(BM_CameraDrawCb);

void BM_Memcpy(benchmark::State& state) {
  std::vector<unsigned char> frame = camera_frame();
  unsigned char* const surface = gr_get_draw_surface()->data;
  for (auto _ : state) {
    std::memcpy(surface, frame.data(), kScreen);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kScreen));
}
BENCHMARK(BM_Memcpy);

void BM_Rotate270(benchmark::State& state) {
  std::vector<unsigned char> frame = camera_frame();
  std::vector<unsigned char> rotated(kScreen);
  for (auto _ : state) {
    int w = kHeight, h = kWidth;
    pic_rotate(rotated.data(), frame.data(), &w, &h, 270);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kScreen));
}
BENCHMARK(BM_Rotate270);

// Keeps the best time per iteration of each benchmark (cpu time), for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
      const double seconds = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      auto [it, added] = seconds_.emplace(run.run_name.function_name, seconds);
      if (!added && seconds < it->second) it->second = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double seconds(const std::string& name) const {
    const auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

gr_surface* stub_flip(gr_backend*) { return gr_get_draw_surface(); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A handset root with fb0 at 720 × 1280 (two screens); the log goes to its file.
  const htest::HandsetRoot root;
  htest::Display(root).make_fb0(kWidth, kHeight);
  if (gr_init() != 0) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  gr_backend* const backend = gr_get_backend();
  auto* const flip = backend->flip;
  backend->flip = stub_flip;
  camera.camera_id = 0;
  camera.pixel_bytes = 4;
  camera_buffer_alloc();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.seconds("BM_CameraDrawCb");
  const double copy = reporter.seconds("BM_Memcpy");
  if (ours > 0 && copy > 0) {
    std::printf("\ncamera_draw_cb / memcpy = %.2f (goal: at most 4)\n", ours / copy);
  }

  camera_buffer_free();
  backend->flip = flip;
  gr_exit();
  benchmark::Shutdown();
  return 0;
}
