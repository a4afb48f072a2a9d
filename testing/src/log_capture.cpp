/*
 * Lets a test examine log output from two sources: a log file parsed back into records, and a
 * LogCapture that collects records in memory through the platform's log sink. The search helpers
 * take the record vectors of either. The destructor sets an empty sink and doesn't restore an
 * earlier one, so use one capture at a time.
 */
#include "htest/log_capture.h"

#include "platform/log.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace htest {

std::vector<LogRecord> read_log_file(const std::string& path) {
  std::vector<LogRecord> records;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    LogRecord r;
    const size_t space = line.find(' ');
    // The tag ends at a colon followed by a space, so it may contain "::". "6 updater::config:
    // Error: x: y" gives 6, "updater::config" and "Error: x: y".
    const size_t colon = line.find(": ", space == std::string::npos ? 0 : space);
    char* end = nullptr;
    const long prio = space == std::string::npos ? -1 : std::strtol(line.c_str(), &end, 10);
    // The number must reach exactly to the first space. For "not a record" strtol() stops at once,
    // so the line is kept whole with priority -1.
    if (space != std::string::npos && colon != std::string::npos && end == line.c_str() + space) {
      r.prio = static_cast<int>(prio);
      r.tag = line.substr(space + 1, colon - space - 1);
      r.text = line.substr(colon + 2);
    } else {
      r.prio = -1;
      r.text = line;
    }
    records.push_back(std::move(r));
  }
  return records;
}

bool has_record(const std::vector<LogRecord>& records, int prio, std::string_view tag,
                std::string_view text) {
  return std::any_of(records.begin(), records.end(), [&](const LogRecord& r) {
    return r.prio == prio && r.tag == tag && r.text == text;
  });
}

// Unlike has_record(), this ignores the priority.
size_t count_text(const std::vector<LogRecord>& records, std::string_view tag,
                  std::string_view text) {
  return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const LogRecord& r) {
    return r.tag == tag && r.text == text;
  }));
}

bool has_text_containing(const std::vector<LogRecord>& records, std::string_view tag,
                         std::string_view fragment) {
  return std::any_of(records.begin(), records.end(), [&](const LogRecord& r) {
    return r.tag == tag && r.text.find(fragment) != std::string::npos;
  });
}

LogCapture::LogCapture() {
  platform::set_log_sink([this](int prio, std::string_view tag, std::string_view text) {
    // Logging may come from several threads, and the views are copied because they need not
    // outlive the call.
    std::lock_guard lock(mutex_);
    records_.push_back(LogRecord{prio, std::string(tag), std::string(text)});
  });
}

LogCapture::~LogCapture() { platform::set_log_sink({}); }

std::vector<LogRecord> LogCapture::records() const {
  // The caller gets a copy made under the lock, so it can walk the records while logging goes on.
  std::lock_guard lock(mutex_);
  return records_;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace htest
