// Time from the tail packet to the reply for one commit of a 4 MB image, against two runs of
// "dd conv=fsync" writing the same size on the same filesystem; prints the ratio.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "htest/files.h"
#include "htest/handset_root.h"
#include "htest/process.h"
#include "htest/socket_peer.h"
#include "nv_support.h"

namespace {

constexpr uint32_t kImageSize = 0x400000;

std::unique_ptr<htest::HandsetRoot> g_root;

void prepare_root() {
  if (g_root) return;
  g_root = std::make_unique<htest::HandsetRoot>();
  nvtest::configure(*g_root, nvtest::kFixnvSize, kImageSize);
  const std::string fix = nvtest::image_file(nvtest::pattern(nvtest::kFixnvSize, 1));
  const std::string run = nvtest::image_file(nvtest::pattern(kImageSize, 2));
  for (const char* name : {"fixnv1", "fixnv2"})
    htest::write_file(nvtest::copy_path(*g_root, name), fix);
  for (const char* name : {"runtimenv1", "runtimenv2"}) {
    htest::write_file(nvtest::copy_path(*g_root, name), run);
  }
}

void BM_CommitTailToReply(benchmark::State& state) {
  prepare_root();
  htest::SocketPeer peer(nvtest::channel_path(*g_root), SOCK_SEQPACKET);
  htest::ChildProcess daemon(FIXVAULT_PROGRAM, {});
  if (!peer.accept()) {
    state.SkipWithError("the daemon did not connect");
    return;
  }
  uint32_t group = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string sector(512, static_cast<char>('a' + group % 26));
    // The first packet ends inside the sector's data, so that it is answered; a packet that
    // ends exactly at the end of the data would get no reply.
    peer.send(nvtest::packet(
        group, 0, nvtest::head(0, 2) + nvtest::body(1, group % 8192, 1) + sector.substr(0, 500)));
    if (!nvtest::reply(peer)) state.SkipWithError("no reply to the first packet");
    state.ResumeTiming();
    peer.send(nvtest::packet(group, 1, sector.substr(500) + nvtest::tail(2)));
    const auto reply = nvtest::reply(peer);
    if (!reply || reply->result != 1) state.SkipWithError("commit failed");
    ++group;
  }
}

void BM_TwoDdWithFsync(benchmark::State& state) {
  prepare_root();
  const std::string target = g_root->path("/block/dd_copy");
  const std::vector<std::string> args = {"if=/dev/zero", "of=" + target, "bs=1M",
                                         "count=4",      "conv=fsync",   "status=none"};
  for (auto _ : state) {
    for (int copy = 0; copy < 2; ++copy) {
      if (htest::run_program("/usr/bin/dd", args).exit_code != 0) state.SkipWithError("dd failed");
    }
  }
}

BENCHMARK(BM_CommitTailToReply)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_TwoDdWithFsync)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Keeps the mean real time of each benchmark to print their ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto commit = reporter.times.find("BM_CommitTailToReply/iterations:20/real_time");
  const auto dd = reporter.times.find("BM_TwoDdWithFsync/iterations:20/real_time");
  if (commit != reporter.times.end() && dd != reporter.times.end() && dd->second > 0) {
    std::printf("commit / two dd conv=fsync: %.2f (goal: at most 1.20)\n",
                commit->second / dd->second);
  }
  g_root.reset();
  benchmark::Shutdown();
  return 0;
}
