// The multiplexer against a socat relay between the same kind of socket and FIFOs: records per
// second from the modem side to a FIFO reader, and the latency of one record, while the other
// direction (FIFO to modem) is kept busy. Prints the throughput ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "htest/handset_root.h"
#include "htest/process.h"
#include "htest/socket_peer.h"
#include "quep_peer.h"

namespace {

using namespace queptest;

constexpr int kBurst = 200;

// One bridge under test with its peers: the modem side on the socket, an IMS reader on the
// outgoing FIFO, and load in the other direction.
class Bridge {
 public:
  explicit Bridge(bool relay) : relay_(relay) {
    root_.make_dir("/data/local/dexo");
    root_.make_dir("/dev");
    modem_ = std::make_unique<htest::SocketPeer>(root_.path("/dev/spipe_lte9"), SOCK_STREAM);
    if (relay_) {
      out_path_ = root_.path("/relay-out");
      in_path_ = root_.path("/relay-in");
      mkfifo(out_path_.c_str(), 0600);
      mkfifo(in_path_.c_str(), 0600);
      process_ = std::make_unique<htest::ChildProcess>(
          "/usr/bin/socat",
          std::vector<std::string>{"-b", std::to_string(kRecordSize),
                                   "UNIX-CONNECT:" + root_.path("/dev/spipe_lte9"),
                                   "OPEN:" + in_path_ + ",rdwr!!OPEN:" + out_path_ + ",rdwr"});
      modem_->accept();
      record_bytes_ = kRecordSize;
    } else {
      out_path_ = root_.path("/data/local/dexo/quep-videoStream-r");
      in_path_ = root_.path("/data/local/dexo/quep-isip-w");
      process_ = std::make_unique<htest::ChildProcess>(QUEPMUX_PROGRAM, std::vector<std::string>{});
      modem_->accept();
      modem_->read_exact(kRecordSize);  // the multiplexer's ready record
      modem_->send(record(8, 0));
      modem_->read_exact(kRecordSize);
      record_bytes_ = kPayloadSize;
    }
    reader_ = open(out_path_.c_str(), O_RDONLY | O_CLOEXEC);
    writer_ = open(in_path_.c_str(), O_WRONLY | O_CLOEXEC);
    load_writer_ = std::thread([this] {
      const std::string r = record(6, kPayloadSize);
      // A steady load, the same for both bridges: about 4000 records a second.
      while (!stop_) {
        write_fd(writer_, r);
        std::this_thread::sleep_for(std::chrono::microseconds(250));
      }
    });
    load_drain_ = std::thread([this] {
      char buffer[65536];
      while (!stop_ && read(modem_->connection(), buffer, sizeof buffer) > 0) {
      }
    });
  }

  ~Bridge() {
    stop_ = true;
    process_->send_signal(SIGKILL);
    process_.reset();
    modem_->hang_up();
    close(writer_);
    load_writer_.join();
    load_drain_.join();
    close(reader_);
  }

  // Sends count records from the modem side and reads them all from the FIFO.
  bool carry(int count) {
    std::thread sender([&] {
      for (int i = 0; i < count; ++i) modem_->send(record(1, kPayloadSize));
    });
    const auto got =
        read_fd(reader_, static_cast<size_t>(count) * record_bytes_, std::chrono::seconds(30));
    sender.join();
    return got.has_value();
  }

 private:
  htest::HandsetRoot root_;
  bool relay_;
  std::unique_ptr<htest::SocketPeer> modem_;
  std::unique_ptr<htest::ChildProcess> process_;
  std::string out_path_, in_path_;
  size_t record_bytes_ = 0;
  int reader_ = -1, writer_ = -1;
  std::atomic<bool> stop_{false};
  std::thread load_writer_, load_drain_;
};

void BM_Throughput(benchmark::State& state) {
  Bridge bridge(state.range(0) == 1);
  for (auto _ : state) {
    if (!bridge.carry(kBurst)) state.SkipWithError("records did not arrive");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_Latency(benchmark::State& state) {
  Bridge bridge(state.range(0) == 1);
  for (auto _ : state) {
    if (!bridge.carry(1)) state.SkipWithError("the record did not arrive");
  }
}

// The machine may be shared: each side runs several times and its best run counts.
BENCHMARK(BM_Throughput)
    ->ArgName("relay")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency)
    ->ArgName("relay")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto items = run.counters.find("items_per_second");
      if (items == run.counters.end() || run.run_type != Run::RT_Iteration) continue;
      double& best =
          rates[run.benchmark_name().find("relay:1") != std::string::npos ? "relay" : "mux"];
      best = std::max(best, static_cast<double>(items->second));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double mux = reporter.rates["mux"], relay = reporter.rates["relay"];
  if (mux > 0 && relay > 0) {
    std::printf("best records per second, multiplexer / socat relay: %.2f (goal: at least 0.90)\n",
                mux / relay);
  }
  benchmark::Shutdown();
  return 0;
}
