// Stand-in programs ("ip", "start", "stop") in a temporary folder that a test puts first on the
// search path. Each one records its arguments, prints the text it was given and exits with the
// status it was given.
#pragma once

#include "htest/files.h"
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace updater_test {

class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // A program that writes out to standard output and err to standard error, then exits.
  void add(const std::string& name, const std::string& out = "", int status = 0,
           const std::string& err = "");
  // A program whose body is the given shell text (its arguments are recorded first).
  void add_script(const std::string& name, const std::string& shell_body);
  void remove(const std::string& name);

  const std::filesystem::path& dir() const { return dir_; }
  // "PATH=<dir>:<PATH of this process>", for a child's environment.
  std::string path_env() const;
  // The runs of a program so far, each its arguments joined by single spaces.
  std::vector<std::string> calls(const std::string& name) const;

 private:
  htest::TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
};

// Puts a folder first on this process's PATH, or replaces PATH, while it lives.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value);
  static ScopedPath prepend(const std::filesystem::path& dir);
  ~ScopedPath();
  ScopedPath(ScopedPath&& other) noexcept;
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> saved_;
  bool active_ = true;
};

}  // namespace updater_test
