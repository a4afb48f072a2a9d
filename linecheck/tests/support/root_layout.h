// A handset root laid out for linecheck as a whole program: the folders it writes into, the
// configuration file, the kernel files, the fonts and the frame buffer; and the running program
// with waits on its log.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "htest/process.h"

namespace linecheck_test {

struct RootLayout {
  std::string pcba_conf;  // "" for the default: every board and phone item supported
  std::string cmdline = "console=ttyS1 androidboot.hardware=qelv\n";
  std::string kernel_version = "Linux version 4.14.0 (build@host) #1 SMP PREEMPT\n";
  int width = 720;
  int height = 1280;
};

// The default configuration: items 0 … 63 supported where an item exists, "Ts" touch panel
// "qelv-ts", keys Power, VolumeDown, VolumeUp and Menu.
std::string default_pcba_conf();

// Makes "/productinfo", "/data/vmark", "/data/misc", "/cache", "/system/etc/PCBA.conf",
// "/proc/cmdline", "/proc/version", the fonts and fb0 (two screens, frames kept).
void lay_out_root(const htest::HandsetRoot& root, const RootLayout& layout = {});

// linecheck started in the root (its environment: HANDSET_ROOT, HANDSET_LOG and
// HANDSET_TIME_SCALE = scale).
class Program {
 public:
  Program(const htest::HandsetRoot& root, const std::string& program, int time_scale = 20);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Waits until the program's log holds `count` records of the tag "FACTORY" with exactly this
  // text (or, with a fragment, containing it).
  bool wait_for(std::string_view text, size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_containing(std::string_view fragment,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  size_t count(std::string_view text) const;
  std::vector<htest::LogRecord> records() const;
  bool running() { return process_->running(); }

 private:
  const htest::HandsetRoot& root_;
  std::unique_ptr<htest::ChildProcess> process_;
};

}  // namespace linecheck_test
