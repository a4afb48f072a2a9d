// The fixture of the in-process tests: a handset root, the daemon's state reset, short time
// budgets, and helpers for images and the log.
#pragma once

#include "base/endian.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "manager.h"

#include <cstdint>
#include <string>
#include <vector>

namespace skytest {

inline constexpr uint32_t kPowerOn[] = {0x7A01, 0x7A04};
inline constexpr uint32_t kPowerOff[] = {0x7A05, 0x7A02};

// Bytes that differ from position to position, with the frame's flag and escape bytes among them.
inline std::string pattern(size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(i % 97 == 0 ? 0x7E : i % 89 == 0 ? 0x7D : (x >> 16));
  }
  return s;
}

inline std::string le32(uint32_t v) { return base::le32_bytes(v); }

class SkybridgeTest : public htest::HandsetTest {
 protected:
  SkybridgeTest() {
    skybridge::manager_init();
    skybridge::download_status = skybridge::kStatusNotBooted;
    skybridge::g_timing = skybridge::Timing{};
    skybridge::g_timing.ack_budget_ms = 800;
    // Wider than on the handset, so that a busy test machine does not miss the chip's answers.
    skybridge::g_timing.handshake_ms = 600;
    skybridge::g_timing.version_ms = 1000;
    // Long enough for the chip to read the speed message before the line is flushed and switched.
    skybridge::g_timing.speed_settle_ms = 150;
    skybridge::g_timing.status_poll_ms = 10;
    skybridge::g_timing.failure_pause_ms = 10;
  }

  std::vector<htest::LogRecord> log() const { return htest::read_log_file(root.log_path()); }
  bool logged(int prio, const std::string& text) const {
    return htest::has_record(log(), prio, "SKYBRIDGE", text);
  }
  size_t count(const std::string& text) const {
    return htest::count_text(log(), "SKYBRIDGE", text);
  }
};

}  // namespace skytest
