/*
 * Formats each log line in memory before sending it, because the choice of stream depends on the
 * finished text, arguments included.
 */
#include "halvard_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace halvard {

namespace {

// Matching is by case-sensitive substring, so "errors" counts but "Error" does not.
bool reports_failure(const std::string& text) {
  for (const char* word : {"failed", "Failed", "unable", "error", "invalid"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void halvard_log(int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  // The measuring pass uses up its argument list, so the second pass needs its own.
  va_copy(copy, ap);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::vector<char> text(needed > 0 ? static_cast<size_t>(needed) + 1 : 1, '\0');
  if (needed > 0) std::vsnprintf(text.data(), text.size(), format, ap);
  va_end(ap);
  const std::string body(text.data());
  // Passing the text through "%s" keeps percent signs in it from being formatted again.
  trusty::log_line(reports_failure(body) ? trusty::LogStream::error : trusty::LogStream::standard,
                   kLogTag, line, "%s", body.c_str());
}

}  // namespace halvard
