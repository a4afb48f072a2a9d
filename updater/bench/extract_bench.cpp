// Installs one large archive (deflate, then bzip2) with extract_package and with "unzip -o -q"
// on the same file, into fresh folders and then over the previous install (as an update
// overwrites files), and prints min / median / max of both sides, the ratio of the medians and
// the peak memory of both.
//
// usage: updater_extract_bench [megabytes]   (default 200)
#include <spawn.h>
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

constexpr std::size_t kFileBytes = 8u << 20;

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
void write_source_file(const fs::path& path, std::uint64_t seed) {
  static const char* const kWords[] = {"update",  "package",   "version", "0x7f3a", "handset",
                                       "service", "archive",   "root",    "\n",     "dependency",
                                       "42",      "installed", "{",       "}"};
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  std::size_t written = 0;
  while (written < kFileBytes) {
    chunk.clear();
    while (chunk.size() < (1u << 20)) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      chunk += kWords[(seed >> 33) % std::size(kWords)];
      chunk += static_cast<char>('a' + (seed >> 40) % 26);
      chunk += ' ';
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    written += chunk.size();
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

struct ToolRun {
  double seconds = 0;
  long peak_kib = 0;
};

ToolRun run_unzip(const std::string& archive, const std::string& target) {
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
  ToolRun run;
  int status = 0;
  const std::string pid = std::to_string(child);
  while (waitpid(child, &status, WNOHANG) == 0) {
    run.peak_kib = std::max(run.peak_kib, peak_rss_kib(pid));
    usleep(2000);
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("unzip failed");
  return run;
}

void compare(const fs::path& work, const char* label, zip_int32_t method,
             const std::vector<fs::path>& sources) {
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

  const std::string unzip_target = (work / ("unzip-" + std::string(label))).string();
  const auto ours_once = [&] {
    const auto start = Clock::now();
    if (updater::extract_package(config, package) != updater::StepResult::Succeeded) {
      throw std::runtime_error("extract_package failed");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  reset_peak_rss();
  const long rss_before = peak_rss_kib();
  // Rounds 0 and 1 install into fresh folders, the others over the previous install (as an
  // update does); the order of the two sides alternates.
  std::vector<double> fresh_ours, fresh_unzip, over_ours, over_unzip;
  long unzip_peak = 0;
  for (int round = 0; round < 7; ++round) {
    const bool fresh = round < 2;
    if (fresh) {
      fs::remove_all(config.root_path);
      fs::remove_all(unzip_target);
    }
    double ours = 0;
    ToolRun unzip;
    if (round % 2 == 0) {
      ours = ours_once();
      unzip = run_unzip(archive, unzip_target);
    } else {
      unzip = run_unzip(archive, unzip_target);
      ours = ours_once();
    }
    (fresh ? fresh_ours : over_ours).push_back(ours);
    (fresh ? fresh_unzip : over_unzip).push_back(unzip.seconds);
    unzip_peak = std::max(unzip_peak, unzip.peak_kib);
  }
  const long rss_after = peak_rss_kib();
  const auto show = [&](const char* what, const std::vector<double>& a,
                        const std::vector<double>& b) {
    const htest::Spread o = htest::spread(a), u = htest::spread(b);
    std::printf(
        "%s, %s: ours min %.2f median %.2f max %.2f s; unzip min %.2f median %.2f max "
        "%.2f s; ratio of the medians %.3f\n",
        label, what, o.min, o.median, o.max, u.min, u.median, u.max, o.median / u.median);
  };
  std::printf("%s: archive %.1f MiB\n", label,
              static_cast<double>(fs::file_size(archive)) / (1 << 20));
  show("fresh folders (2 runs)", fresh_ours, fresh_unzip);
  show("over the previous install (5 runs)", over_ours, over_unzip);
  std::printf(
      "%s: peak RSS of this process %.1f MiB before extraction, %.1f MiB during it; unzip %.1f "
      "MiB\n",
      label, rss_before / 1024.0, rss_after / 1024.0, unzip_peak / 1024.0);
  fs::remove_all(config.root_path);
  fs::remove_all(work / ("unzip-" + std::string(label)));
  fs::remove(archive);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const fs::path work =
      fs::temp_directory_path() / ("updater-extract-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  setenv("HANDSET_ROOT", work.c_str(), 1);
  updater::init_logging(false);
  int status = 0;
  try {
    fs::create_directories(updater::download_dir());
    std::vector<fs::path> sources;
    const std::size_t files = std::max<std::size_t>(1, (megabytes << 20) / kFileBytes);
    for (std::size_t i = 0; i < files; ++i) {
      sources.push_back(work / ("source" + std::to_string(i)));
      write_source_file(sources.back(), i + 1);
    }
    std::printf("%zu files of %zu MiB\n", files, kFileBytes >> 20);
    compare(work, "deflate", ZIP_CM_DEFLATE, sources);
    compare(work, "bzip2", ZIP_CM_BZIP2, sources);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "extract bench: %s\n", error.what());
    status = 1;
  }
  fs::remove_all(work);
  return status;
}
