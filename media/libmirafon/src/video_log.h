// Log lines of the library: tag "VideoCodec", information at priority 4, failures at 6.
#pragma once

#include "platform/log.h"

namespace qelv_mirafon {

void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qelv_mirafon
