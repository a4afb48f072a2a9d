/*
 * Formats printf-style lines and passes them to the Android log under one tag, at debug or error
 * priority.
 */
#include "log.h"

#include <cstdarg>

namespace skybridge {

void logd(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(ANDROID_LOG_DEBUG, kLogTag, fmt, ap);
  va_end(ap);
}

void loge(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(ANDROID_LOG_ERROR, kLogTag, fmt, ap);
  va_end(ap);
}

}  // namespace skybridge
