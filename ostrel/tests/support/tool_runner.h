// Runs the tool's flow in the test process and collects what it prints.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "htest/output_capture.h"

namespace ostrel_test {

struct ToolRun {
  int status = -1;
  std::string out;
};

// Calls the tool with the words after the program name, its output captured.
ToolRun run_tool(const std::vector<std::string>& words);

// Collects what the tool prints while it lives.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  // Everything printed so far.
  std::string text() { return capture_.text(); }

 private:
  htest::OutputCapture capture_;
};

}  // namespace ostrel_test
