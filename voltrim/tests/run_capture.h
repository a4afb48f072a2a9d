// Runs the checker inside the calling process with its output in memory: the seam for the
// tests and the fuzz target.
#pragma once

#include <htest/output_capture.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vtest {

// Sends the volume layer's progress and findings to memory (and not to the system logger) for
// one scope.
class VolumeOutput {
 public:
  VolumeOutput();
  ~VolumeOutput();
  VolumeOutput(const VolumeOutput&) = delete;
  VolumeOutput& operator=(const VolumeOutput&) = delete;

  htest::OutputCapture out;  // progress and summary
  htest::OutputCapture err;  // findings

 private:
  FILE* saved_out_;
  FILE* saved_err_;
  bool saved_syslog_;
};

}  // namespace vtest

struct VoltrimRun {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // findings
  int errors = 0;
  int fixes = 0;
};

// args are the command line after the program name. Every run starts and ends with all
// process-wide state reset.
VoltrimRun voltrim_run_captured(const std::vector<std::string>& args);
