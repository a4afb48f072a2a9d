// A full download of a 350 KB image over a pty to the simulated chip, against the wire time of
// the bytes at the download speed (10 bits a byte). The fixed waits of the protocol (the pause
// after the speed message) are set to zero here, so the measured time is the transfer itself.
#include "chip_sim.h"
#include "download.h"
#include "frame.h"
#include "manager.h"
#include "uart.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

constexpr size_t kImageSize = 350 * 1024;

// The bytes on the wire for one image: every frame the daemon sends and every reply.
double wire_bytes(const std::string& image) {
  double bytes = 0;
  for (size_t at = 0; at < image.size(); at += skybridge::kChunkSize) {
    const size_t n = std::min(skybridge::kChunkSize, image.size() - at);
    bytes += static_cast<double>(chipsim::frame_of(2, image.substr(at, n)).size()) + 8;
  }
  return bytes + 4 * (14 + 8);  // start, end, exec and connect with their replies
}

void BM_FullDownload(benchmark::State& state) {
  htest::HandsetRoot root;
  std::string image(kImageSize, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7919) >> 3);
  root.write_file("/vendor/etc/gnssmodem.bin", image);
  chipsim::ChipOptions options;
  options.pace_wire = state.range(0) != 0;
  chipsim::ChipSim chip(root, "/dev/ttyS3", options);
  skybridge::manager_init();
  skybridge::g_firmware_image.size = static_cast<uint32_t>(image.size());
  skybridge::g_timing.speed_settle_ms = 0;
  double seconds = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    if (skybridge::download_gnss_entry() != 0) state.SkipWithError("download failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ++runs;
  }
  const double wire = wire_bytes(image) * 10.0 / static_cast<double>(skybridge::kDownloadSpeed);
  const double ratio = seconds / runs / wire;
  state.counters["ratio"] = ratio;
  std::printf("download %.3f s, wire time %.3f s, ratio %.2f (goal 1.2)\n", seconds / runs, wire,
              ratio);
}

}  // namespace

// paced=0: the pty as fast as it goes; paced=1: the chip answers each frame after its wire time.
BENCHMARK(BM_FullDownload)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
