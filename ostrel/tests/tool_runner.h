// Runs the tool's flow in the test process and collects what it prints.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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
  std::string text();

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* stream_ = nullptr;
};

}  // namespace ostrel_test
