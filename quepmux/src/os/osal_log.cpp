/*
 * Formats a message into a fixed buffer, cutting it at 1023 characters, and logs it as an error.
 */
#include <cstdarg>
#include <cstdio>

#include "os/osal.h"
#include "platform/log.h"

int OSAL_log(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  __android_log_print(ANDROID_LOG_ERROR, "ORW", "%s", text);
  return 1;
}
