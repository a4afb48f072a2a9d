// The factory log: every record goes to the platform log with the tag "FACTORY" and begins with
// the name of the function that writes it.
//
//   FLOG("%s: mmitest start ui_init!!\n");
//   FLOG("%s: open %s failed.[%d][%s][%d]\n", path, errno, strerror(errno), __LINE__);
//
// The format's leading "%s" takes the function's name, which FLOG passes first. A format that
// ends with the "[%d][%s][%d]" triple (error number, its text, source line) is an error record
// (priority 6); every other record is priority 3. Trailing line feeds are dropped and embedded
// ones become blanks, so that a record stays one line.
#pragma once

namespace linecheck {

// Writes one record; the first argument after `fmt` is the writing function's name.
void factory_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The priority of a record written with `fmt`: 6 for the errno triple at its end, else 3.
int factory_log_priority(const char* fmt);

}  // namespace linecheck

#define FLOG(fmt, ...) ::linecheck::factory_log(fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)
