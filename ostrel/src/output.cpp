/*
 * Sends result lines to one replaceable stream and trace lines to the Android log, and can store a
 * text in a result file whose path comes from platform::handset_path.
 */
#include "output.h"

#include "platform/handset_root.h"
#include "platform/log.h"

#include <cstdarg>

namespace {

constexpr const char* kLogTag = "RFCAL";
constexpr const char* kResultFile = "/productinfo/ostrel_exec_data.log";

FILE* g_output = nullptr;

}  // namespace

// The stream is borrowed and is not closed here, so it must stay open until another one is set.
void rfcal_set_output(FILE* out) { g_output = out; }

FILE* rfcal_output() { return g_output != nullptr ? g_output : stdout; }

void rfcal_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(rfcal_output(), fmt, ap);
  va_end(ap);
}

void rfcal_print_line(const char* text) {
  std::fputs(text, rfcal_output());
  std::fputc('\n', rfcal_output());
}

void rfcal_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(ANDROID_LOG_DEBUG, kLogTag, fmt, ap);
  va_end(ap);
}

bool rfcal_write_result_file(const char* text) {
  const std::string path = platform::handset_path(kResultFile);
  FILE* file = std::fopen(path.c_str(), "w+");
  if (file == nullptr) return false;
  std::fputs(text, file);
  std::fclose(file);
  return true;
}
