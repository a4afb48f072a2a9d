// Installs one large archive (deflate, then bzip2) with extract_package and with "unzip -o -q"
// (the anchor) on the same file, into fresh folders and then over the previous install (as an
// update overwrites files), both sides in every round in alternating order, and prints each
// round, min / median / max of both sides' wall and processor time and of the ratio per round,
// the ratios of the medians and the peak memory of both.
//
// usage: updater_extract_bench [megabytes] [rounds] [deflate|bzip2|both] [KiB per file]
//        (defaults 200, 5 rounds of each case, both, 8192)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "htest/spread.h"
#include "log.h"
#include "operation.h"
#include "utils.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


// The peak resident set of a process since it started or since reset_peak_rss, in KiB; 0 when
// it cannot be read (the process has ended).
long peak_rss_kib(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Text-like data that compresses about as well as program files do.
void write_source_file(const fs::path& path, std::size_t size, std::uint64_t seed) {
  static const char* const kWords[] = {"update",  "package",   "version", "0x7f3a", "handset",
                                       "service", "archive",   "root",    "\n",     "dependency",
                                       "42",      "installed", "{",       "}"};
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  std::size_t written = 0;
  while (written < size) {
    const std::size_t piece = std::min<std::size_t>(size - written, 1u << 20);
    chunk.clear();
    while (chunk.size() < piece) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      chunk += kWords[(seed >> 33) % std::size(kWords)];
      chunk += static_cast<char>('a' + (seed >> 40) % 26);
      chunk += ' ';
    }
    out.write(chunk.data(), static_cast<std::streamsize>(piece));
    written += piece;
  }
}

void build_archive(const std::string& archive, const std::vector<fs::path>& sources,
                   zip_int32_t method) {
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!zip) throw std::runtime_error("cannot create " + archive);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    zip_source_t* source = zip_source_file(zip, sources[i].c_str(), 0, -1);
    const std::string name = "data/part" + std::to_string(i) + ".txt";
    const zip_int64_t index = zip_file_add(zip, name.c_str(), source, 0);
    if (index < 0) throw std::runtime_error("cannot add " + name);
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), method, 0);
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     (0100644u) << 16);
  }
  if (zip_close(zip) != 0) throw std::runtime_error("cannot write " + archive);
}

// Wall and processor time of one installation, and the peak memory of unzip.
struct Run {
  double wall = 0;
  double cpu = 0;
  long peak_kib = 0;
};

double seconds(const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; }

double cpu_seconds(const rusage& usage) {
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Run run_unzip(const std::string& archive, const std::string& target) {
  std::vector<std::string> args = {"unzip", "-o", "-q", archive, "-d", target};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t child = 0;
  if (posix_spawnp(&child, "unzip", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot run unzip");
  }
  // The child's own peak, sampled until it ends: its resource usage after the wait would also
  // count the memory of this process that it shared before it started unzip.
  Run run;
  int status = 0;
  rusage usage{};
  const std::string pid = std::to_string(child);
  while (wait4(child, &status, WNOHANG, &usage) == 0) {
    run.peak_kib = std::max(run.peak_kib, peak_rss_kib(pid));
    usleep(2000);
  }
  run.wall = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu = cpu_seconds(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("unzip failed");
  return run;
}

Run run_ours(const updater::Configuration& config, const updater::PackageMetadata& package) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  if (updater::extract_package(config, package) != updater::StepResult::Succeeded) {
    throw std::runtime_error("extract_package failed");
  }
  Run run;
  run.wall = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  run.cpu = cpu_seconds(after) - cpu_seconds(before);
  return run;
}

// The rounds of one case, anchor and figure side by side.
struct Rounds {
  std::vector<double> unzip_wall, ours_wall, unzip_cpu, ours_cpu, ratio;
  long unzip_peak_kib = 0;

  void add(const Run& unzip, const Run& ours) {
    unzip_wall.push_back(unzip.wall);
    ours_wall.push_back(ours.wall);
    unzip_cpu.push_back(unzip.cpu);
    ours_cpu.push_back(ours.cpu);
    ratio.push_back(ours.wall / unzip.wall);
    unzip_peak_kib = std::max(unzip_peak_kib, unzip.peak_kib);
  }

  void show(const std::string& label) const {
    const auto line = [](const char* what, const std::vector<double>& samples) {
      const htest::Spread s = htest::spread(samples);
      std::printf("  %-26s min %.3f median %.3f max %.3f\n", what, s.min, s.median, s.max);
    };
    std::printf("%s, %zu rounds:\n", label.c_str(), ratio.size());
    line("unzip -o -q wall (s)", unzip_wall);
    line("extract_package wall (s)", ours_wall);
    line("ratio per round (wall)", ratio);
    line("unzip -o -q cpu (s)", unzip_cpu);
    line("extract_package cpu (s)", ours_cpu);
    std::printf("  ratio of the medians: wall %.3f, cpu %.3f\n",
                htest::spread(ours_wall).median / htest::spread(unzip_wall).median,
                htest::spread(ours_cpu).median / htest::spread(unzip_cpu).median);
    std::fflush(stdout);
  }
};

void compare(const fs::path& work, const char* label, zip_int32_t method,
             const std::vector<fs::path>& sources, int rounds) {
  updater::Configuration config;
  config.running_path = (work / "run").string();
  config.root_path = (work / ("ours-" + std::string(label))).string();
  fs::create_directories(config.running_path + "/installed");
  fs::create_directories(config.running_path + "/available");

  updater::PackageMetadata package;
  package.name = std::string("big-") + label;
  package.version.major = 1;
  std::ofstream(updater::available_description_path(config, package))
      << "name = \"" << package.name
      << "\"\nversion = \"1.0.0\"\ndownload_size = 0\ndisk_size = 0\n";

  const std::string archive = updater::archive_path(package);
  std::printf("%s: building the archive...\n", label);
  std::fflush(stdout);
  build_archive(archive, sources, method);
  std::printf("%s: archive %.1f MiB\n", label,
              static_cast<double>(fs::file_size(archive)) / (1 << 20));

  const std::string unzip_target = (work / ("unzip-" + std::string(label))).string();
  reset_peak_rss();
  const long rss_before = peak_rss_kib();
  // First into fresh folders, then over the previous install (as an update that overwrites
  // files does); each round runs both sides, the order alternating.
  Rounds fresh, over;
  for (int round = 0; round < 2 * rounds; ++round) {
    const bool is_fresh = round < rounds;
    if (is_fresh) {
      fs::remove_all(config.root_path);
      fs::remove_all(unzip_target);
    }
    Run ours, unzip;
    if (round % 2 == 0) {
      ours = run_ours(config, package);
      unzip = run_unzip(archive, unzip_target);
    } else {
      unzip = run_unzip(archive, unzip_target);
      ours = run_ours(config, package);
    }
    std::printf("%s, %s round %d: unzip %.3f s, ours %.3f s, ratio %.3f\n", label,
                is_fresh ? "fresh" : "over", round % rounds + 1, unzip.wall, ours.wall,
                ours.wall / unzip.wall);
    std::fflush(stdout);
    (is_fresh ? fresh : over).add(unzip, ours);
  }
  const long rss_after = peak_rss_kib();
  fresh.show(std::string(label) + ", fresh folders");
  over.show(std::string(label) + ", over the previous install");
  std::printf(
      "%s: peak RSS of this process %.1f MiB before extraction, %.1f MiB during it; unzip %.1f "
      "MiB\n",
      label, rss_before / 1024.0, rss_after / 1024.0,
      std::max(fresh.unzip_peak_kib, over.unzip_peak_kib) / 1024.0);
  fs::remove_all(config.root_path);
  fs::remove_all(unzip_target);
  fs::remove(archive);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  const std::string methods = argc > 3 ? argv[3] : "both";
  const std::size_t file_bytes = (argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 8192) << 10;
  const fs::path work =
      fs::temp_directory_path() / ("updater-extract-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  setenv("HANDSET_ROOT", work.c_str(), 1);
  updater::init_logging(false);
  int status = 0;
  try {
    fs::create_directories(updater::download_dir());
    std::vector<fs::path> sources;
    const std::size_t files =
        std::max<std::size_t>(1, (megabytes << 20) / std::max<std::size_t>(file_bytes, 1));
    for (std::size_t i = 0; i < files; ++i) {
      sources.push_back(work / ("source" + std::to_string(i)));
      write_source_file(sources.back(), file_bytes, i + 1);
    }
    std::printf("%zu files of %zu KiB\n", files, file_bytes >> 10);
    if (methods != "bzip2") compare(work, "deflate", ZIP_CM_DEFLATE, sources, rounds);
    if (methods != "deflate") compare(work, "bzip2", ZIP_CM_BZIP2, sources, rounds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "extract bench: %s\n", error.what());
    status = 1;
  }
  fs::remove_all(work);
  return status;
}
