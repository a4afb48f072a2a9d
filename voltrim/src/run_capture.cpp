// Runs the checker inside the calling process with its output captured: the seam for tests
// and fuzzing. Every run starts and ends with all process-wide state reset.
#include "run_capture.h"

#include "fsck.h"

#include <cstdlib>

VoltrimRun voltrim_run_captured(const std::vector<std::string>& args) {
  VoltrimRun run;
  char* out_text = nullptr;
  char* err_text = nullptr;
  size_t out_size = 0;
  size_t err_size = 0;
  FILE* out = open_memstream(&out_text, &out_size);
  FILE* err = open_memstream(&err_text, &err_size);
  FILE* saved_out = exfat_out;
  FILE* saved_err = exfat_err;
  bool saved_syslog = exfat_syslog_enabled;
  exfat_out = out;
  exfat_err = err;
  exfat_syslog_enabled = false;

  std::vector<std::string> argv_text = args;
  argv_text.insert(argv_text.begin(), "voltrim");
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  run.status = voltrim_main(int(argv_text.size()), argv.data());
  run.errors = exfat_errors;
  run.fixes = exfat_fixes;

  exfat_out = saved_out;
  exfat_err = saved_err;
  exfat_syslog_enabled = saved_syslog;
  fclose(out);
  fclose(err);
  run.out.assign(out_text, out_size);
  run.err.assign(err_text, err_size);
  free(out_text);
  free(err_text);
  return run;
}
