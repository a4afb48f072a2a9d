// Runs the checker inside the calling process with its output captured.
#pragma once

#include <string>
#include <vector>

struct VoltrimRun {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // findings
  int errors = 0;
  int fixes = 0;
};

// args are the command line after the program name.
VoltrimRun voltrim_run_captured(const std::vector<std::string>& args);
