// The fixture of the package step tests: a handset root with the description trees, a root
// path, the download directory, fake service programs, and helpers to lay out files and read
// back what an installation left.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "htest/files.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "log.h"
#include "operation.h"
#include "utils.h"
#include "zip_writer.h"

namespace updater::steps_test {

namespace fs = std::filesystem;
using test::write_zip;
using test::ZipEntry;

constexpr int kDebug = 3;
constexpr int kInfo = 4;
constexpr int kError = 6;
constexpr std::string_view kTarget = "updater::operation";
constexpr zip_uint32_t kUnixFile = 0100000;
constexpr zip_uint32_t kUnixDir = 0040000;

inline void spill(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline unsigned mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The paths of everything under a folder, relative to it.
inline std::set<std::string> names_under(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.insert(entry.path().lexically_relative(folder).string());
  }
  return names;
}

// Bytes that deflate does not reduce to a few repeats.
inline std::string varied_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t seed = 12345;
  for (auto& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>('a' + (seed >> 16) % 7);
  }
  return bytes;
}

// A handset root with the description trees, a root path, the download directory, and fake
// "start" and "stop" programs first on the search path that record their argument.
class PackageStepsTest : public htest::HandsetTest {
 protected:
  PackageStepsTest() {
    init_logging(true);
    umask(022);
    config.running_path = (root.dir() / "run").string();
    config.root_path = (root.dir() / "target").string();
    fs::create_directories(config.running_path + "/installed");
    fs::create_directories(config.running_path + "/available");
    fs::create_directories(config.root_path);
    fs::create_directories(download_dir());
    bin = (root.dir() / "bin").string();
    fs::create_directories(bin);
    for (const char* program : {"start", "stop"}) fake_program(program, "exit 0");
    saved_path = std::getenv("PATH");
    setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  }
  ~PackageStepsTest() override { setenv("PATH", saved_path.c_str(), 1); }

  void fake_program(const std::string& name, const std::string& ending) const {
    const std::string path = bin + "/" + name;
    spill(path, "#!/bin/sh\necho \"" + name + " $*\" >> '" + calls_file() + "'\n" + ending + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string calls_file() const { return (root.dir() / "calls").string(); }
  std::string calls() const { return htest::read_file(calls_file()); }

  PackageMetadata package(const std::string& name, const std::string& version,
                          const std::string& extra = "") {
    const std::string toml = "name = \"" + name + "\"\nversion = \"" + version +
                             "\"\ndownload_size = 1\ndisk_size = 1\n" + extra;
    auto parsed = parse_package_metadata(toml);
    EXPECT_TRUE(parsed);
    spill(available_description_path(config, *parsed), toml);
    return parsed.value_or(PackageMetadata{});
  }

  std::string target(const std::string& relative) const {
    return config.root_path + "/" + relative;
  }

  Configuration config;
  std::string bin;
  std::string saved_path;
  htest::LogCapture capture;
};

}  // namespace updater::steps_test
