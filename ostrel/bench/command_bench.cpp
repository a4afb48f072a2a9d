// The cost of one command through the tool's whole flow in process: command lookup, the
// driver-information request, encoding, the netlink exchange through libnl (answered by the
// fake driver in place of the kernel) and the printed result.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "fake_driver.h"
#include "tool_runner.h"

namespace {

using ostrel_test::FakeDriver;
using ostrel_test::run_tool;

void BM_GetRate(benchmark::State& state) {
  for (auto _ : state) {
    FakeDriver driver;
    driver.answer_drv_info();
    driver.answer_rf(0x0c, 0, {54});
    auto run = run_tool({"get_rate"});
    benchmark::DoNotOptimize(run);
    if (run.status != 0) state.SkipWithError("get_rate failed");
  }
}
BENCHMARK(BM_GetRate);

}  // namespace

int main(int argc, char** argv) {
  // The tool logs every step; the benchmark measures the flow, not the terminal.
  setenv("HANDSET_LOG", "/dev/null", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
