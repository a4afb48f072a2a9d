// The flashlight test: the flash worker writes the flash's test nodes through the shell gate
// while the page waits for the operator.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/families.h"
#include "core/registry.h"
#include "core/ui.h"
#include "flash_nodes.h"
#include "page_test.h"

namespace linecheck {
namespace {

using linecheck_test::FlashCommands;

class FlashlightTests : public linecheck_test::PageTest {
 protected:
  // With the flash item set to `mode` and only `node` present, runs the test until the worker has
  // done `commands` commands, then passes it.
  std::vector<std::string> run_until(int mode, const char* node, size_t commands) {
    // The item's `supported` value doubles as the mode: 1 blinks, 2 stays on.
    case_entries[ITEM_FLASH].supported = static_cast<unsigned char>(mode);
    root.write_file(node, "");
    auto code = std::async(std::launch::async, test_flashlight_start);
    EXPECT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
    // Lets the worker get through enough commands before the key ends the test; the count is a
    // minimum, as it keeps going until then.
    EXPECT_TRUE(linecheck_test::wait_for_shell(root, commands));
    keys.key(KEY_VOLUMEUP, 1);  // not taken here
    keys.key(KEY_VOLUMEDOWN, 1);
    // The records are read only after the test has returned, so the worker's closing "off" is
    // among them.
    EXPECT_EQ(code.get(), 1);
    EXPECT_EQ(result(ITEM_FLASHLIGHT), 1);
    EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "flash_thread: flash thread end..."));
    return root.records("shell");
  }
};

// Four commands and the closing "off" make at least five. The last is checked apart from the
// alternation, since the key may come after an "on" or an "off".
TEST_F(FlashlightTests, ModeOneBlinksOnAndOffAndEndsOff) {
  const auto shell = run_until(1, linecheck_test::kFlashNode, 4);
  const FlashCommands flash = linecheck_test::flash_commands(root);
  ASSERT_GE(shell.size(), 5u);
  for (size_t i = 0; i + 1 < shell.size(); ++i) {
    EXPECT_EQ(shell[i], i % 2 == 0 ? flash.on : flash.off) << i;
  }
  EXPECT_EQ(shell.back(), flash.off);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "flash_thread: flashing light"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "flash_thread: 1 is on"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "flash_thread: 0 is off"));
  EXPECT_EQ(root.read_file(linecheck_test::kFlashNode), "0x31\n");
}

// "On" is repeated rather than written once, so at least three come before the closing "off".
TEST_F(FlashlightTests, ModeTwoStaysOnUntilTheEnd) {
  const auto shell = run_until(2, linecheck_test::kFlashNode, 3);
  const FlashCommands flash = linecheck_test::flash_commands(root);
  ASSERT_GE(shell.size(), 4u);
  for (size_t i = 0; i + 1 < shell.size(); ++i) EXPECT_EQ(shell[i], flash.on) << i;
  EXPECT_EQ(shell.back(), flash.off);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "flash_thread: always light on"));
}

// Each command fails on the missing node and is followed by its fallback, so the records come in
// pairs: eight commands and the closing pair make at least ten.
TEST_F(FlashlightTests, WithoutTheFirstNodeEveryCommandFallsBack) {
  const auto shell = run_until(1, linecheck_test::kFlashValueNode, 8);
  const FlashCommands flash = linecheck_test::flash_commands(root);
  ASSERT_GE(shell.size(), 10u);
  ASSERT_EQ(shell.size() % 2, 0u);
  for (size_t i = 0; i + 2 < shell.size(); i += 2) {
    // Pairs alternate, so "on" starts at 0, 4, 8 and "off" at 2, 6, 10.
    const bool on = i % 4 == 0;
    EXPECT_EQ(shell[i], on ? flash.on : flash.off) << i;
    EXPECT_EQ(shell[i + 1], on ? flash.fallback_on : flash.fallback_off) << i;
  }
  EXPECT_EQ(shell[shell.size() - 2], flash.off);
  EXPECT_EQ(shell.back(), flash.fallback_off);
  EXPECT_EQ(root.read_file(linecheck_test::kFlashValueNode), "0x00\n");
  // The failed writes must not create the missing node, or later commands would stop falling back.
  EXPECT_FALSE(root.exists(linecheck_test::kFlashNode));
}

}  // namespace
}  // namespace linecheck
