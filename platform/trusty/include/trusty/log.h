// The secure world's log. A line goes to the platform log as one record with the tag given
// and the text "<tag>: <source line>: <text>"; the standard stream at priority 4, the error
// stream at priority 6. Output printed without that prefix is kept until its line is complete
// and then written as one record of its own (priority 4).
#pragma once

namespace trusty {

enum class LogStream { standard, error };

void log_line(LogStream stream, const char* tag, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void log_print(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace trusty
