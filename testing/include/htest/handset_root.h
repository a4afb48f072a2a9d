// A simulated handset in a temporary folder: the root of every fixed device path, the
// properties file and the platform log of the programs under test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace htest {

class HandsetRoot {
 public:
  // Creates the folder and points HANDSET_ROOT and HANDSET_LOG at it.
  HandsetRoot();
  // Restores the environment as it was and removes the folder with all it holds.
  ~HandsetRoot();
  HandsetRoot(const HandsetRoot&) = delete;
  HandsetRoot& operator=(const HandsetRoot&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The host path of a device path ("/productinfo/x" -> "<root>/productinfo/x").
  std::string path(std::string_view device_path) const;
  // The platform log file of this handset.
  std::string log_path() const { return (dir_ / "handset.log").string(); }

  // Writes a file at a device path, creating its folders.
  void write_file(std::string_view device_path, std::string_view contents) const;
  // The whole contents of a file at a device path ("" when it does not exist).
  std::string read_file(std::string_view device_path) const;
  bool exists(std::string_view device_path) const;
  void make_dir(std::string_view device_path) const;

  // Sets a property by rewriting the properties file (no length limits, for negative tests).
  void set_property(std::string_view key, std::string_view value) const;
  // The lines recorded for a side effect ("reboot", "sched_policy", ...).
  std::vector<std::string> records(std::string_view what) const;
  // Makes the stand-ins fail these calls from now on: the failure list ".platform/fail", one
  // "<call> [<ERRNO name>]" a line ("mount EBUSY", "adf0.buffer1"), replaced as a whole; an
  // empty list fails nothing.
  void set_failures(std::initializer_list<std::string_view> calls) const;

 private:
  std::filesystem::path dir_;
  std::string saved_root_, saved_log_;
  bool had_root_ = false, had_log_ = false;
};

// A test fixture that gives every test its own handset root.
class HandsetTest : public ::testing::Test {
 protected:
  HandsetRoot root;
};

}  // namespace htest
