/*
 * Hands printf-style arguments on as a va_list, sparing callers the platform header.
 */
#include "nv_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/log.h"

void nv_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  __android_log_vprint(ANDROID_LOG_DEBUG, "NVITEM", format, args);
  va_end(args);
}
