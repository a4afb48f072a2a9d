// The five message levels, the process-wide error and fix counters, and the end of a run.
#include "exfat.h"

#include <cstdarg>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>

ExfatOptions exfat_options;
FILE* exfat_out = stdout;
FILE* exfat_err = stderr;
bool exfat_syslog_enabled = true;
std::atomic<int> exfat_errors{0};
std::atomic<int> exfat_fixes{0};
std::atomic<int> exfat_unfixed{0};

namespace {

std::mutex output_lock;

bool to_system_logger() {
  if (!exfat_syslog_enabled) return false;
  int fd = fileno(exfat_err);
  return fd < 0 || !isatty(fd);
}

// Writes "<prefix><text>.\n" to the error stream and, when asked, the same line to the system
// logger (the text is always an argument there, never a format).
void emit(const char* prefix, int syslog_priority, const char* format, va_list ap) {
  va_list again;
  va_copy(again, ap);
  int length = vsnprintf(nullptr, 0, format, ap);
  std::string text(length > 0 ? size_t(length) : 0, '\0');
  vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  std::lock_guard<std::mutex> guard(output_lock);
  fflush(exfat_out);
  fprintf(exfat_err, "%s%s.\n", prefix, text.c_str());
  fflush(exfat_err);
  if (syslog_priority >= 0 && to_system_logger())
    syslog(syslog_priority, "%s%s.", prefix, text.c_str());
}

}  // namespace

void exfat_exit(int status) {
  exfat_stopping = true;
  throw ExfatExit{status};
}

void exfat_log_bug(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emit("BUG: ", LOG_CRIT, format, ap);
  va_end(ap);
  exfat_exit(2);
}

void exfat_log_error(const char* format, ...) {
  ++exfat_errors;
  va_list ap;
  va_start(ap, format);
  emit("ERROR: ", LOG_ERR, format, ap);
  va_end(ap);
}

void exfat_log_fixed(const char* format, ...) {
  ++exfat_fixes;
  va_list ap;
  va_start(ap, format);
  emit("Fixed: ", LOG_ERR, format, ap);
  va_end(ap);
}

void exfat_log_warn(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emit("WARN: ", LOG_WARNING, format, ap);
  va_end(ap);
}

void exfat_log_debug(const char* format, ...) {
  if (!exfat_options.info) return;
  va_list ap;
  va_start(ap, format);
  emit("DEBUG: ", -1, format, ap);
  va_end(ap);
}

void exfat_print(const char* format, ...) {
  std::lock_guard<std::mutex> guard(output_lock);
  va_list ap;
  va_start(ap, format);
  vfprintf(exfat_out, format, ap);
  va_end(ap);
}
