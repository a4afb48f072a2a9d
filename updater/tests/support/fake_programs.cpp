/*
 * Writes small shell scripts into a temporary folder to stand in for real programs, and changes
 * PATH so that they are found first. Each script appends its arguments to a "<name>.calls" file
 * beside it, which calls() reads back.
 */
#include "support/fake_programs.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace updater_test {

namespace {

// Inside single quotes only the quote itself is special, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string current_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

}  // namespace

FakePrograms::FakePrograms() = default;

FakePrograms::~FakePrograms() = default;

void FakePrograms::add(const std::string& name, const std::string& out, int status,
                       const std::string& err) {
  // The text is an argument of '%s', not the format, so percent signs and backslashes come out
  // unchanged and no newline is added.
  add_script(name, "printf '%s' " + shell_quote(out) + "\nprintf '%s' " + shell_quote(err) +
                       " >&2\nexit " + std::to_string(status) + "\n");
}

void FakePrograms::add_script(const std::string& name, const std::string& shell_body) {
  const auto path = dir_ / name;
  const auto calls = dir_ / (name + ".calls");
  // The arguments are recorded before the body runs, so a body that exits early is still counted.
  // The stream is a temporary, closed at the end of this statement.
  std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> " << shell_quote(calls.string()) << "\n"
                      << shell_body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

// Removes only the script; the calls recorded so far can still be read.
void FakePrograms::remove(const std::string& name) { std::filesystem::remove(dir_ / name); }

std::string FakePrograms::path_env() const {
  return "PATH=" + dir_.string() + ":" + current_path();
}

std::vector<std::string> FakePrograms::calls(const std::string& name) const {
  std::vector<std::string> lines;
  // A program that never ran has no such file, which gives an empty list.
  std::ifstream in(dir_ / (name + ".calls"));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

ScopedPath::ScopedPath(const std::string& value) {
  if (const char* old = std::getenv("PATH")) saved_ = old;
  ::setenv("PATH", value.c_str(), 1);
}

ScopedPath ScopedPath::prepend(const std::filesystem::path& dir) {
  return ScopedPath(dir.string() + ":" + current_path());
}

ScopedPath::~ScopedPath() {
  if (!active_) return;
  // An empty saved_ means PATH was not set before, so it is unset again rather than set to "".
  if (saved_) {
    ::setenv("PATH", saved_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

ScopedPath::ScopedPath(ScopedPath&& other) noexcept
    : saved_(std::move(other.saved_)), active_(other.active_) {
  // The moved-from object must not restore PATH when it is destroyed, or the change would end too
  // early.
  other.active_ = false;
}

}  // namespace updater_test
