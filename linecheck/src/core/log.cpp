/*
 * Writes one printf-style record to the platform log, with its priority taken from the ending of
 * the format string, so callers never pass one.
 */
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace linecheck {

int factory_log_priority(const char* fmt) {
  std::string_view f(fmt);
  while (!f.empty() && f.back() == '\n') f.remove_suffix(1);
  return f.ends_with("[%d][%s][%d]") ? ANDROID_LOG_ERROR : ANDROID_LOG_DEBUG;
}

void factory_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf uses up its argument list, so the measuring pass gets a copy and ap is still unread
  // for the real one.
  va_list copy;
  va_copy(copy, ap);
  const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
  if (needed > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
  va_end(ap);

  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  __android_log_write(factory_log_priority(fmt), "FACTORY", text.c_str());
}

}  // namespace linecheck
