// Helpers for tests that run the UI core in process: the program clock's scale, and waits on
// the log (the harness's clock) and on the key queue.
#pragma once

#include <string_view>
#include <vector>

#include "htest/log_capture.h"

namespace linecheck_test {

// Sets HANDSET_TIME_SCALE for this process while it lives (the program clock restarts).
class TimeScale {
 public:
  explicit TimeScale(int scale);
  ~TimeScale();
  TimeScale(const TimeScale&) = delete;
  TimeScale& operator=(const TimeScale&) = delete;
};

// Waits (up to 10 s) until `count` records of the tag "FACTORY" have exactly this text.
bool wait_for_record(const htest::LogCapture& log, std::string_view text, size_t count = 1);
// Waits (up to 10 s) until the key queue holds exactly these keys.
bool wait_for_queue(const std::vector<int>& keys);

}  // namespace linecheck_test
