// The platform log. Each record is one line "<priority> <tag>: <text>", appended to the file
// named by HANDSET_LOG, or written to standard error when it is unset. A trailing newline of
// the text is dropped, so that every record stays one line.
#pragma once

#include <cstdarg>
#include <functional>
#include <string_view>

enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT = 1,
  ANDROID_LOG_VERBOSE = 2,
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
  ANDROID_LOG_FATAL = 7,
  ANDROID_LOG_SILENT = 8,
};

extern "C" {
int __android_log_write(int prio, const char* tag, const char* text);
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
}

namespace platform {

// Receives every record in this process as well (for tests); an empty function removes it.
using LogSink = std::function<void(int prio, std::string_view tag, std::string_view text)>;
void set_log_sink(LogSink sink);

}  // namespace platform
