/*
 * Builds each record as one line, writes it to the log file or standard error, then passes it to
 * the sink. The print form formats through the vprint form, which ends in __android_log_write, so
 * records from all three take the same path. The sink is shared by the whole process and guarded
 * by sink_mutex.
 */
#include "platform/log.h"

#include "base/file_io.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::mutex sink_mutex;
platform::LogSink sink;


}  // namespace

namespace platform {

void set_log_sink(LogSink new_sink) {
  std::lock_guard lock(sink_mutex);
  sink = std::move(new_sink);
}

}  // namespace platform

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  if (tag == nullptr) tag = "";
  if (text == nullptr) text = "";
  std::string_view body(text);
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);

  std::string line = std::to_string(prio);
  line.push_back(' ');
  line.append(tag);
  line.append(": ");
  line.append(body);
  line.push_back('\n');

  // One write() per record on an O_APPEND descriptor: records of several threads or
  // processes never interleave within a line.
  const char* path = std::getenv("HANDSET_LOG");
  if (path != nullptr && *path != '\0') {
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // When the file cannot be opened the record is missing there, but the sink below still
    // receives it.
    if (fd >= 0) {
      base::write_fully(fd, line);
      close(fd);
    }
  } else {
    base::write_fully(STDERR_FILENO, line);
  }

  std::lock_guard lock(sink_mutex);
  // The sink runs with the mutex held, so it must not log or call set_log_sink itself. The text it
  // gets is a view into the caller's buffer, to be copied if it is kept.
  if (sink) sink(prio, tag, body);
  return static_cast<int>(line.size());
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  va_list copy;
  // The first formatting pass uses up its argument list, and a long text needs a second pass over
  // ap.
  va_copy(copy, ap);
  char small[1024];
  const int needed = std::vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (needed < 0) return -1;
  // The count excludes the NUL: 1023 characters still fit the small buffer, while 1024 take a heap
  // buffer of 1025 bytes.
  if (static_cast<size_t>(needed) < sizeof(small)) return __android_log_write(prio, tag, small);
  std::vector<char> big(static_cast<size_t>(needed) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  return __android_log_write(prio, tag, big.data());
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return n;
}
