// The multiplexer against a socat relay between the same kind of socket and FIFOs: records per
// second from the modem side to a FIFO reader in bursts of 2,000 records, and the latency of
// one record, while the other direction (FIFO to modem) is kept busy. Bursts through the two
// bridges alternate; prints min / median / max of both and the ratio of the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "htest/handset_root.h"
#include "htest/process.h"
#include "htest/socket_peer.h"
#include "htest/spread.h"
#include "quep_peer.h"

namespace {

using namespace queptest;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 2000;
// Records the modem side may be ahead of the FIFO reader: well under what a FIFO holds, since
// the multiplexer drops a record that a full FIFO cannot take (the relay would wait instead).
constexpr int kWindow = 12;

// One bridge under test with its peers: the modem side on the socket, an IMS reader on the
// outgoing FIFO, and load in the other direction.
class Bridge {
 public:
  explicit Bridge(bool relay) {
    root_.make_dir("/data/local/dexo");
    root_.make_dir("/dev");
    modem_ = std::make_unique<htest::SocketPeer>(root_.path("/dev/spipe_lte9"), SOCK_STREAM);
    if (relay) {
      out_path_ = root_.path("/relay-out");
      in_path_ = root_.path("/relay-in");
      mkfifo(out_path_.c_str(), 0600);
      mkfifo(in_path_.c_str(), 0600);
      process_ = std::make_unique<htest::ChildProcess>(
          "socat",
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

  // Sends count records from the modem side, never more than kWindow ahead of the reader, and
  // reads them all from the FIFO. The time it took, or a negative value when records are lost.
  double carry(int count) {
    const size_t total = static_cast<size_t>(count) * record_bytes_;
    std::atomic<size_t> received{0};
    const std::string r = record(1, kPayloadSize);
    const auto start = Clock::now();
    std::thread sender([&] {
      for (int i = 0; i < count; ++i) {
        const size_t read_before = i < kWindow ? 0 : (i - kWindow + 1) * record_bytes_;
        while (received.load() < read_before) std::this_thread::yield();
        modem_->send(r);
      }
    });
    std::vector<char> buffer(1 << 16);
    bool complete = true;
    while (received.load() < total) {
      pollfd p{reader_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) {
        complete = false;
        break;
      }
      const ssize_t n = read(reader_, buffer.data(), std::min(buffer.size(), total - received));
      if (n <= 0) {
        complete = false;
        break;
      }
      received += static_cast<size_t>(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!complete) received = total;  // lets the sender finish
    sender.join();
    return complete ? seconds : -1;
  }

 private:
  htest::HandsetRoot root_;
  std::unique_ptr<htest::SocketPeer> modem_;
  std::unique_ptr<htest::ChildProcess> process_;
  std::string out_path_, in_path_;
  size_t record_bytes_ = 0;
  int reader_ = -1, writer_ = -1;
  std::atomic<bool> stop_{false};
  std::thread load_writer_, load_drain_;
};

std::vector<double> g_mux_rates;
std::vector<double> g_relay_rates;

bool measure(benchmark::State& state, bool relay) {
  Bridge bridge(relay);
  const double seconds = bridge.carry(kBurst);
  if (seconds <= 0) {
    state.SkipWithError("records did not arrive");
    return false;
  }
  (relay ? g_relay_rates : g_mux_rates).push_back(kBurst / seconds);
  state.SetIterationTime(seconds);
  return true;
}

// Each round carries one burst through each bridge, the two in turn first.
void BM_Burst(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    const bool relay_first = round++ % 2 == 1;
    if (!measure(state, relay_first) || !measure(state, !relay_first)) break;
  }
  state.SetItemsProcessed(state.iterations() * 2 * kBurst);
}

void BM_Latency(benchmark::State& state) {
  Bridge bridge(state.range(0) == 1);
  for (auto _ : state) {
    if (bridge.carry(1) < 0) state.SkipWithError("the record did not arrive");
  }
}

// The machine may be shared: many alternating runs, compared by their medians.
BENCHMARK(BM_Burst)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency)
    ->ArgName("relay")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_mux_rates.size() >= 5 && g_relay_rates.size() >= 5) {
    const htest::Spread mux = htest::spread(g_mux_rates);
    const htest::Spread relay = htest::spread(g_relay_rates);
    std::printf("bursts of %d records, %zu runs each, records per second min / median / max\n",
                kBurst, g_mux_rates.size());
    std::printf("  multiplexer:  %9.0f %9.0f %9.0f\n", mux.min, mux.median, mux.max);
    std::printf("  socat relay:  %9.0f %9.0f %9.0f\n", relay.min, relay.median, relay.max);
    std::printf("median multiplexer / median socat relay: %.2f (goal: at least 1.00)\n",
                mux.median / relay.median);
  }
  benchmark::Shutdown();
  return 0;
}
