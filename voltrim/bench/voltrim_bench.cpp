// Times voltrim and voltrim -R on a large sparse volume against the floor (reading the FAT,
// the bitmap and every directory cluster once), and prints the ratios and peak memory.
#include "sparse_volume.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

SparseVolume volume;
double best_floor = 1e30, best_check = 1e30, best_repair = 1e30;
long peak_kb = 0;

double run_voltrim(const std::vector<std::string>& options) {
  std::vector<std::string> args = {VOLTRIM_PROGRAM};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(volume.path);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, VOLTRIM_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  peak_kb = std::max(peak_kb, usage.ru_maxrss);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("voltrim failed");
  return seconds;
}

void Floor(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    read_floor(volume);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    best_floor = std::min(best_floor, s);
  }
}

void Check(benchmark::State& state) {
  for (auto _ : state) {
    double s = run_voltrim({});
    state.SetIterationTime(s);
    best_check = std::min(best_check, s);
  }
}

void Repair(benchmark::State& state) {
  for (auto _ : state) {
    double s = run_voltrim({"-R"});
    state.SetIterationTime(s);
    best_repair = std::min(best_repair, s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* dirs_text = getenv("VOLTRIM_BENCH_DIRS");
  const uint32_t dirs = dirs_text ? uint32_t(atoi(dirs_text)) : 3000;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("voltrim-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  volume = make_sparse_volume((dir / "volume.img").string(), dirs, 100, dirs / 100);
  printf("volume: %.1f GiB sparse, %llu clusters, %llu directories, %llu files\n",
         double(volume.bytes) / (1ull << 30), (unsigned long long)volume.cluster_count,
         (unsigned long long)volume.directories, (unsigned long long)volume.files);

  benchmark::RegisterBenchmark("Floor", Floor)
      ->UseManualTime()
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("voltrim", Check)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("voltrim -R", Repair)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printf("ratio voltrim / floor:    %.2f\n", best_check / best_floor);
  printf("ratio voltrim -R / floor: %.2f\n", best_repair / best_floor);
  printf("peak memory of voltrim:   %ld MB\n", peak_kb / 1024);
  std::filesystem::remove_all(dir);
  return 0;
}
