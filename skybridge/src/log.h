// The daemon's log: every line goes to the platform log with the tag "SKYBRIDGE", debug lines
// at priority 3 and error lines at priority 6.
#pragma once

#include "platform/log.h"

namespace skybridge {

inline constexpr const char* kLogTag = "SKYBRIDGE";

void logd(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void loge(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace skybridge
