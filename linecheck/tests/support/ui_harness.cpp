#include "ui_harness.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/input.h"
#include "platform/clock.h"

namespace linecheck_test {

namespace {

// The bound is generous: under ThreadSanitizer on a loaded machine a page with frames to keep
// can take more than 10 s to reach its wait.
template <typename Done>
bool wait_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

TimeScale::TimeScale(int scale) {
  setenv("HANDSET_TIME_SCALE", std::to_string(scale).c_str(), 1);
  platform::restart_program_clock();
}

TimeScale::~TimeScale() {
  unsetenv("HANDSET_TIME_SCALE");
  platform::restart_program_clock();
}

bool wait_for_record(const htest::LogCapture& log, std::string_view text, size_t count) {
  return wait_until([&] { return htest::count_text(log.records(), "FACTORY", text) >= count; });
}

bool wait_for_queue(const std::vector<int>& keys) {
  return wait_until([&] { return linecheck::queued_keys() == keys; });
}

}  // namespace linecheck_test
