// Planning an update over sets of 1,000, 10,000 and 100,000 packages: a long dependency chain
// and a wide fan-out. Linear planning shows as the same time per package at every size.
#include <benchmark/benchmark.h>

#include <string>

#include "log.h"
#include "operation.h"

namespace {

using updater::PackageMetadata;
using updater::PackageSet;

PackageMetadata make_package(const std::string& name, std::uint64_t minor) {
  PackageMetadata package;
  package.name = name;
  package.version.major = 1;
  package.version.minor = minor;
  return package;
}

void depend(PackageMetadata& package, const std::string& name) {
  package.dependencies[name] = updater::PackageDependency{name, {}};
}

// "p" and the number: "p12".
std::string package_name(int number) {
  std::string name = "p";
  name += std::to_string(number);
  return name;
}

// "root" depends on p1, p1 on p2, ... (chain) or on every pN directly (fan-out).
PackageSet make_set(int packages, bool chain, std::uint64_t minor) {
  PackageSet set;
  for (int i = 0; i < packages; ++i) {
    const std::string name = i == 0 ? "root" : package_name(i);
    PackageMetadata package = make_package(name, minor);
    if (chain && i + 1 < packages) depend(package, package_name(i + 1));
    if (!chain && i == 0) {
      for (int k = 1; k < packages; ++k) depend(package, package_name(k));
    }
    set.insert(std::move(package));
  }
  return set;
}

void plan(benchmark::State& state, bool chain) {
  updater::init_logging(false);
  const int packages = static_cast<int>(state.range(0));
  const PackageSet installed = make_set(packages, chain, 0);
  const PackageSet available = make_set(packages, chain, 1);
  for (auto _ : state) {
    auto result = updater::update_operations(installed, "root", available);
    if (!result || result->size() != static_cast<std::size_t>(packages)) {
      state.SkipWithError("unexpected plan");
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * packages);
}

void BM_PlanChain(benchmark::State& state) { plan(state, true); }
void BM_PlanFanOut(benchmark::State& state) { plan(state, false); }

BENCHMARK(BM_PlanChain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanFanOut)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
