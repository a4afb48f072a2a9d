/*
 * Runs the tool's entry point in this process on a null-terminated argument list, with its output
 * redirected for the length of the call.
 */
#include "tool_runner.h"

#include "output.h"
#include "rfcal_main.h"

#include <cstdlib>

namespace ostrel_test {

OutputCapture::OutputCapture() { rfcal_set_output(capture_.stream()); }

OutputCapture::~OutputCapture() { rfcal_set_output(nullptr); }

ToolRun run_tool(const std::vector<std::string>& words) {
  std::vector<std::string> args = {"ostrel"};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  // The pointers refer into args, which must not grow from here on.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  OutputCapture capture;
  ToolRun run;
  run.status = rfcal_main(static_cast<int>(args.size()), argv.data());
  run.out = capture.text();
  return run;
}

}  // namespace ostrel_test
