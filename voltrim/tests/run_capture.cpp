/*
 * Points the volume layer's output globals at memory for one scope and runs voltrim_main under
 * that redirection, copying out its counters and texts before the streams are restored.
 */
#include "run_capture.h"

#include "fsck.h"

namespace vtest {

VolumeOutput::VolumeOutput()
    : saved_out_(exfat_out), saved_err_(exfat_err), saved_syslog_(exfat_syslog_enabled) {
  exfat_out = out.stream();
  exfat_err = err.stream();
  exfat_syslog_enabled = false;
}

VolumeOutput::~VolumeOutput() {
  exfat_out = saved_out_;
  exfat_err = saved_err_;
  exfat_syslog_enabled = saved_syslog_;
}

}  // namespace vtest

VoltrimRun voltrim_run_captured(const std::vector<std::string>& args) {
  VoltrimRun run;
  vtest::VolumeOutput output;
  std::vector<std::string> argv_text = args;
  argv_text.insert(argv_text.begin(), "voltrim");
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  // argv holds pointers into argv_text, which must not change from here on; the count passed
  // leaves the ending null out.
  argv.push_back(nullptr);
  run.status = voltrim_main(int(argv_text.size()), argv.data());
  run.errors = exfat_errors;
  run.fixes = exfat_fixes;
  run.out = output.out.text();
  run.err = output.err.text();
  return run;
}
