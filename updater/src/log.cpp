/*
 * Filters records by level and passes the rest to the Android log. One atomic threshold, set by
 * init_logging, is shared by all threads and read through log_enabled.
 */
#include "log.h"

#include <atomic>

#include "platform/log.h"

namespace updater {

namespace {

// Before init_logging runs nothing is written: the destination is not installed yet.
std::atomic<int> lowest_written{-1};

int priority_of(Level level) {
  switch (level) {
    case Level::Error:
      return ANDROID_LOG_ERROR;
    case Level::Warn:
      return ANDROID_LOG_WARN;
    case Level::Info:
      return ANDROID_LOG_INFO;
    case Level::Debug:
      return ANDROID_LOG_DEBUG;
    case Level::Trace:
      return ANDROID_LOG_VERBOSE;
  }
  return ANDROID_LOG_INFO;
}

}  // namespace

void init_logging(bool debug) {
  lowest_written = static_cast<int>(debug ? Level::Debug : Level::Info);
}

// Relies on Error being 0 and levels growing more verbose: at Info (2), Warn (1) passes and Debug
// (3) does not; at the initial -1 nothing does.
bool log_enabled(Level level) { return static_cast<int>(level) <= lowest_written.load(); }

void log_record(Level level, std::string_view target, std::string_view text) {
  if (!log_enabled(level)) return;
  // A string_view need not end in a null character, which the C call requires.
  const std::string tag(target);
  const std::string body(text);
  __android_log_write(priority_of(level), tag.c_str(), body.c_str());
}

}  // namespace updater
