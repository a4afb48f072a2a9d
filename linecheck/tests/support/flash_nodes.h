// The flash's two test nodes in a handset root, and the shell texts that switch the flash.
#pragma once

#include <string>

#include "htest/handset_root.h"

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

}  // namespace linecheck_test
