// Platform log records as tests see them: captured in process while a LogCapture lives, or read
// back from a handset's log file after a program has run.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace htest {

// Record priorities by name, for checks: log.has(htest::kDebug, "FACTORY", "main: start").
inline constexpr int kVerbose = ANDROID_LOG_VERBOSE;
inline constexpr int kDebug = ANDROID_LOG_DEBUG;
inline constexpr int kInfo = ANDROID_LOG_INFO;
inline constexpr int kWarn = ANDROID_LOG_WARN;
inline constexpr int kError = ANDROID_LOG_ERROR;
inline constexpr int kFatal = ANDROID_LOG_FATAL;

struct LogRecord {
  int prio = 0;
  std::string tag;
  std::string text;
  bool operator==(const LogRecord&) const = default;
};

// Parses a log file of lines "<priority> <tag>: <text>". Lines that do not have that form are
// kept as records with priority -1 and the whole line as text.
std::vector<LogRecord> read_log_file(const std::string& path);

// True when some record has exactly this priority, tag and text.
bool has_record(const std::vector<LogRecord>& records, int prio, std::string_view tag,
                std::string_view text);
// How many records of the tag have exactly this text (any priority).
size_t count_text(const std::vector<LogRecord>& records, std::string_view tag,
                  std::string_view text);
// True when some record of the tag holds the fragment in its text.
bool has_text_containing(const std::vector<LogRecord>& records, std::string_view tag,
                         std::string_view fragment);

// Collects every record written in this process while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  bool has(int prio, std::string_view tag, std::string_view text) const {
    return has_record(records(), prio, tag, text);
  }
  bool has_containing(std::string_view tag, std::string_view fragment) const {
    return has_text_containing(records(), tag, fragment);
  }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace htest
