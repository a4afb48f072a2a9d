// Times voltrim, as a whole process, against a fair floor: a separate fresh process that reads
// the same metadata once (both boot regions, the FAT, the bitmap, the up-case table and every
// directory cluster) from the same warm page cache. Volumes of 10^4, 10^5 and 3 x 10^5 files,
// the last two also with 31-character names (which take five entries a set instead of three);
// each figure is the min / median / max of VOLTRIM_BENCH_RUNS runs (7 unless set, at least 5),
// floor and checker alternating, and the ratio is taken run by run. VOLTRIM_BENCH_BEFORE names
// an earlier voltrim build to time in the same rounds; an argument ("10^5") picks one size.
#include "sparse_volume.h"

#include <base/endian.h>
#include <htest/files.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Timed {
  double seconds;
  long peak_kb;
};

// Runs a program to its end with its output thrown away (its error stream into errors_to when
// given); fails unless it exits with 0.
Timed run_process(std::vector<std::string> args, const std::string& errors_to = "") {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors_to.empty() ? "/dev/null" : errors_to.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed");
  return {seconds, usage.ru_maxrss};
}

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

void print_times(const char* what, const std::vector<double>& seconds) {
  const Spread s = spread(seconds);
  printf("  %-28s min %8.2f ms  median %8.2f ms  max %8.2f ms\n", what, s.min * 1e3,
         s.median * 1e3, s.max * 1e3);
}

void print_ratio(const char* what, const std::vector<double>& figure,
                 const std::vector<double>& anchor, double goal) {
  std::vector<double> ratios;
  for (size_t i = 0; i < figure.size(); ++i) ratios.push_back(figure[i] / anchor[i]);
  const Spread s = spread(ratios);
  printf("  %-28s min %8.2f     median %8.2f     max %8.2f   (goal <= %g)\n", what, s.min,
         s.median, s.max, goal);
}

struct Size {
  const char* name;
  uint32_t dirs, big_dirs;  // (dirs - big_dirs) x 100 + big_dirs x 250 files
  uint32_t name_length;     // 0: names as short as their numbers ("file12")
  bool repair;              // also time "voltrim -R"
  double goal;              // of the checker's median ratio
};

// One figure: a program timed in every round, and its ratio to the floor of the same round.
struct Figure {
  std::string label;
  std::vector<std::string> args;
  std::vector<double> seconds;
  long peak_kb = 0;
};

void bench(const Size& size, const htest::TempDir& dir, int runs, const char* before) {
  const std::string image = dir.file("volume.img");
  const std::string list = dir.file("ranges.bin");
  SparseVolume volume = make_sparse_volume(image, size.dirs, 100, size.big_dirs, size.name_length);
  std::string bytes;
  for (const ByteRange& r : metadata_ranges(volume))
    bytes += base::le64_bytes(r.offset) + base::le64_bytes(r.length);
  htest::write_file(list, bytes);
  double load[1] = {0};
  getloadavg(load, 1);
  printf("%s files: %llu files in %llu directories, %s, %.0f GiB sparse volume, %u clusters "
         "(load average %.1f)\n",
         size.name, (unsigned long long)volume.files, (unsigned long long)volume.directories,
         size.name_length ? (std::to_string(size.name_length) + "-character names").c_str()
                          : "short names",
         double(volume.bytes) / (1ull << 30), volume.cluster_count, load[0]);

  // the floor first, then the checker, then (when given) an earlier checker; the order of the
  // three turns round by round
  std::vector<Figure> figures = {{"floor (fresh process)", {VOLTRIM_FLOOR, image, list}, {}},
                                 {"voltrim", {VOLTRIM_PROGRAM, image}, {}}};
  if (before) figures.push_back({"voltrim before", {before, image}, {}});
  for (Figure& f : figures) run_process(f.args);  // the page cache holds everything from here on
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < figures.size(); ++k) {
      Figure& f = figures[(size_t(i) + k) % figures.size()];
      const Timed t = run_process(f.args);
      f.seconds.push_back(t.seconds);
      f.peak_kb = std::max(f.peak_kb, t.peak_kb);
    }
  }
  for (const Figure& f : figures) print_times(f.label.c_str(), f.seconds);
  for (size_t k = 1; k < figures.size(); ++k)
    print_ratio(("ratio " + figures[k].label + " / floor").c_str(), figures[k].seconds,
                figures[0].seconds, size.goal);
  if (size.repair) {
    std::vector<double> repair_anchor, repaired;
    const std::vector<std::string> repair = {VOLTRIM_PROGRAM, "-R", image};
    for (int i = 0; i < runs; ++i) {
      if (i % 2 == 0) {
        repair_anchor.push_back(run_process(figures[0].args).seconds);
        repaired.push_back(run_process(repair).seconds);
      } else {
        repaired.push_back(run_process(repair).seconds);
        repair_anchor.push_back(run_process(figures[0].args).seconds);
      }
    }
    print_times("voltrim -R", repaired);
    print_ratio("ratio voltrim -R / floor", repaired, repair_anchor, size.goal);
  }
  printf("  peak memory of voltrim:      %ld MB\n", figures[1].peak_kb / 1024);
  // where one run's time goes, by the checker's own step timers
  const std::string steps = dir.file("steps.txt");
  run_process({VOLTRIM_PROGRAM, "-I", image}, steps);
  std::string text = htest::read_file(steps);
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    if (line.find(" tooks ") != std::string::npos) printf("  %s\n", line.c_str());
  }
  printf("\n");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* runs_text = getenv("VOLTRIM_BENCH_RUNS");
  const int runs = std::max(5, runs_text ? atoi(runs_text) : 7);
  const char* before = getenv("VOLTRIM_BENCH_BEFORE");
  if (before && *before == 0) before = nullptr;
  const Size sizes[] = {{"10^4", 94, 4, 0, false, 2},
                        {"10^5", 985, 10, 0, true, 2},
                        {"10^5", 985, 10, 31, false, 2},
                        {"3x10^5", 2955, 30, 0, false, 3},
                        {"3x10^5", 2955, 30, 31, false, 3}};
  for (const Size& size : sizes) {
    if (argc > 1 && std::string(argv[1]) != size.name) continue;
    htest::TempDir dir;
    bench(size, dir, runs, before);
  }
  return 0;
}
