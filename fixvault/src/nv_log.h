// The daemon's log: every line goes to the platform log with tag "NVITEM" at debug priority.
// Each format begins with "%s: " and callers hand it an empty string, so lines start with ": ".
#pragma once

void nv_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
