// The modem-boot application's lines in the secure world's log. A line that reports a failure
// (its text holds "failed", "Failed", "unable", "error" or "invalid") goes to the error
// stream, every other line to the standard stream.
#pragma once

#include "trusty/log.h"

namespace halvard {

inline constexpr const char* kLogTag = "trusty_halvard";

void halvard_log(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace halvard

#define HLOG(...) halvard::halvard_log(__LINE__, __VA_ARGS__)
