// Planning an update over sets of 10,000 packages: a long dependency chain and a wide fan-out.
#include <benchmark/benchmark.h>

#include <string>

#include "log.h"
#include "operation.h"

namespace {

using updater::PackageMetadata;
using updater::PackageSet;

constexpr int kPackages = 10000;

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
PackageSet make_set(bool chain, std::uint64_t minor) {
  PackageSet set;
  for (int i = 0; i < kPackages; ++i) {
    const std::string name = i == 0 ? "root" : package_name(i);
    PackageMetadata package = make_package(name, minor);
    if (chain && i + 1 < kPackages) depend(package, package_name(i + 1));
    if (!chain && i == 0) {
      for (int k = 1; k < kPackages; ++k) depend(package, package_name(k));
    }
    set.insert(std::move(package));
  }
  return set;
}

void plan(benchmark::State& state, bool chain) {
  updater::init_logging(false);
  const PackageSet installed = make_set(chain, 0);
  const PackageSet available = make_set(chain, 1);
  for (auto _ : state) {
    auto result = updater::update_operations(installed, "root", available);
    auto* operations = std::get_if<std::vector<updater::Operation>>(&result);
    if (!operations || operations->size() != kPackages) state.SkipWithError("unexpected plan");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kPackages);
}

void BM_PlanChain(benchmark::State& state) { plan(state, true); }
void BM_PlanFanOut(benchmark::State& state) { plan(state, false); }

BENCHMARK(BM_PlanChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanFanOut)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
