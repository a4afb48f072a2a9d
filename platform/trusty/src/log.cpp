// The secure world's log on the platform log.
#include "trusty/log.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace trusty {

namespace {

// Formats twice, first to measure and then to write. The measuring pass uses up its argument list,
// hence the copy; ap itself is left for the second pass.
std::string format_text(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A formatting error (negative) and an empty result both give an empty string.
  if (needed <= 0) return {};
  // One byte more than the text, for the NUL that vsnprintf writes; the returned string leaves it
  // out.
  std::vector<char> text(static_cast<size_t>(needed) + 1);
  std::vsnprintf(text.data(), text.size(), format, ap);
  return std::string(text.data(), static_cast<size_t>(needed));
}

std::mutex print_mutex;
std::map<std::string, std::string> unfinished;  // printed text of each tag, not yet a line

}  // namespace

void log_line(LogStream stream, const char* tag, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string text = format_text(format, ap);
  va_end(ap);
  const int prio = stream == LogStream::error ? ANDROID_LOG_ERROR : ANDROID_LOG_INFO;
  // The finished text goes in as an argument, so a percent sign in it is not read as a format
  // again.
  __android_log_print(prio, tag, "%s: %d: %s", tag, line, text.c_str());
}

void log_print(const char* tag, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string text = format_text(format, ap);
  va_end(ap);
  // Held through the writes too, so that lines of concurrent callers with one tag are neither
  // mixed nor reordered.
  std::lock_guard lock(print_mutex);
  std::string& pending = unfinished[tag];
  pending += text;
  // Writes out each complete line and keeps the rest: "ab\ncd" logs "ab" and leaves "cd" until a
  // later call brings its newline.
  for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
    __android_log_write(ANDROID_LOG_INFO, tag, pending.substr(0, end).c_str());
    pending.erase(0, end + 1);
  }
}

}  // namespace trusty
