// The flash's two test nodes in a handset root, and the shell texts that switch the flash.
#pragma once

#include <cstddef>
#include <string>

#include "htest/handset_root.h"
#include "htest/process.h"

namespace linecheck_test {

inline constexpr const char* kFlashNode = "/sys/class/misc/qelv_flash/test";
inline constexpr const char* kFlashValueNode =
    "/sys/devices/virtual/flash_test/flash_test/flash_value";

struct FlashCommands {
  std::string on, off, fallback_on, fallback_off;
};

// The echo texts as ".platform/shell" records them.
inline FlashCommands flash_commands(const htest::HandsetRoot& root) {
  const std::string node = root.path(kFlashNode);
  const std::string value_node = root.path(kFlashValueNode);
  return {"echo 0x30 > " + node, "echo 0x31 > " + node, "echo 0x02 > " + value_node,
          "echo 0x00 > " + value_node};
}

// Waits (up to 10 s) until the shell has recorded at least count commands: the flash worker's
// writes, which come after its log lines.
inline bool wait_for_shell(const htest::HandsetRoot& root, size_t count) {
  return htest::eventually([&] { return root.records("shell").size() >= count; });
}

}  // namespace linecheck_test
