// Temporary folders and whole-file reads and writes on host paths, for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace htest {

// A fresh folder under the system's temporary folder, removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole contents of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Replaces a file's contents, creating it; throws when that fails.
void write_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace htest
