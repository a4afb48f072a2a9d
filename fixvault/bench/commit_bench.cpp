// Time from the tail packet to the reply for one commit of a 4 MB image, against its fair
// anchor: the same bytes (header and image) written and synced to two files in the same folder
// from this process, plus the one start of the shell that releases the wake lock. Commits and
// anchors alternate; prints both, min / median / max, and the ratio of the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "htest/files.h"
#include "htest/handset_root.h"
#include "htest/process.h"
#include "htest/socket_peer.h"
#include "htest/spread.h"
#include "nv_support.h"
#include "nv_wake_lock.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kImageSize = 0x400000;

std::vector<double> g_commit_ms;
std::vector<double> g_anchor_ms;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What a commit must do at the least: both copies written whole and synced, one shell start.
bool anchor(const htest::HandsetRoot& root, const std::string& file) {
  for (const char* name : {"/block/anchor1", "/block/anchor2"}) {
    const base::unique_fd fd(open(root.path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    if (!fd || !base::write_fully(fd.get(), file) || fsync(fd.get()) != 0) return false;
  }
  nv_drop_wake_lock();
  return true;
}

void measure_anchor(benchmark::State& state, const htest::HandsetRoot& root,
                    const std::string& file) {
  const auto start = Clock::now();
  if (!anchor(root, file)) state.SkipWithError("the anchor's writes failed");
  g_anchor_ms.push_back(ms_since(start));
}

void BM_CommitAgainstAnchor(benchmark::State& state) {
  htest::HandsetRoot root;
  nvtest::configure(root, nvtest::kFixnvSize, kImageSize);
  const std::string fix = nvtest::image_file(nvtest::pattern(nvtest::kFixnvSize, 1));
  const std::string run = nvtest::image_file(nvtest::pattern(kImageSize, 2));
  for (const char* name : {"fixnv1", "fixnv2"}) {
    htest::write_file(nvtest::copy_path(root, name), fix);
  }
  for (const char* name : {"runtimenv1", "runtimenv2"}) {
    htest::write_file(nvtest::copy_path(root, name), run);
  }
  htest::SocketPeer peer(nvtest::channel_path(root), SOCK_SEQPACKET);
  htest::ChildProcess daemon(FIXVAULT_PROGRAM, {});
  if (!peer.accept()) {
    state.SkipWithError("the daemon did not connect");
    return;
  }
  uint32_t group = 1;
  for (auto _ : state) {
    // Every other round the anchor goes first, so that a drift in the machine's load does not
    // favour either side.
    if (group % 2 == 0) measure_anchor(state, root, run);
    const std::string sector(512, static_cast<char>('a' + group % 26));
    // The first packet ends inside the sector's data, so that it is answered; a packet that
    // ends exactly at the end of the data would get no reply.
    peer.send(nvtest::packet(
        group, 0, nvtest::head(0, 2) + nvtest::body(1, group % 8192, 1) + sector.substr(0, 500)));
    if (!nvtest::reply(peer)) state.SkipWithError("no reply to the first packet");
    const auto start = Clock::now();
    peer.send(nvtest::packet(group, 1, sector.substr(500) + nvtest::tail(2)));
    const auto reply = nvtest::reply(peer);
    g_commit_ms.push_back(ms_since(start));
    if (!reply || reply->result != 1) state.SkipWithError("commit failed");
    if (group % 2 == 1) measure_anchor(state, root, run);
    state.SetIterationTime(g_commit_ms.back() / 1000);
    ++group;
  }
}

// The machine may be shared: many alternating runs, compared by their medians.
BENCHMARK(BM_CommitAgainstAnchor)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_commit_ms.size() >= 5 && g_anchor_ms.size() == g_commit_ms.size()) {
    const htest::Spread commit = htest::spread(g_commit_ms);
    const htest::Spread anchor = htest::spread(g_anchor_ms);
    std::printf("%zu runs, ms min / median / max\n", g_commit_ms.size());
    std::printf("  commit, tail to reply:                %8.2f %8.2f %8.2f\n", commit.min,
                commit.median, commit.max);
    std::printf("  anchor, 2 x (write + fsync) + shell:  %8.2f %8.2f %8.2f\n", anchor.min,
                anchor.median, anchor.max);
    std::printf("median commit / median anchor: %.2f (goal: at most 1.20)\n",
                commit.median / anchor.median);
  }
  benchmark::Shutdown();
  return 0;
}
