/*
 * Forwards printf-style calls to the Android log by packing their variable arguments into a
 * va_list, which va_end must close before returning.
 */
#include "video_log.h"

#include <cstdarg>

namespace qelv_mirafon {

namespace {
constexpr char kTag[] = "VideoCodec";
}

void log_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  __android_log_vprint(ANDROID_LOG_INFO, kTag, format, args);
  va_end(args);
}

void log_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  __android_log_vprint(ANDROID_LOG_ERROR, kTag, format, args);
  va_end(args);
}

}  // namespace qelv_mirafon
