/*
 * Checks the shell command text built for the wake-lock files and what taking and dropping the
 * lock writes to them. Both tests change HANDSET_ROOT, which the whole process shares, so each
 * puts it back before it ends; the checks are EXPECT, which lets that happen even after a failed
 * one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "htest/handset_root.h"
#include "nv_wake_lock.h"

namespace {

namespace fs = std::filesystem;

class NvWakeLockTest : public htest::HandsetTest {};

TEST_F(NvWakeLockTest, CommandTextFollowsTheHandsetRoot) {
  EXPECT_EQ(nv_wake_lock_command("/sys/power/wake_lock"),
            "echo nvitem_work >" + root.path("/sys/power/wake_lock"));
  const std::string saved = std::getenv("HANDSET_ROOT");
  unsetenv("HANDSET_ROOT");
  EXPECT_EQ(nv_wake_lock_command("/sys/power/wake_lock"), "echo nvitem_work >/sys/power/wake_lock");
  setenv("HANDSET_ROOT", "/tmp/a b'c", 1);
  // A quote cannot stand inside single quotes, so b'c becomes b'\''c: close, escaped quote,
  // reopen.
  EXPECT_EQ(nv_wake_lock_command("/sys/power/wake_unlock"),
            "echo nvitem_work >'/tmp/a b'\\''c/sys/power/wake_unlock'");
  setenv("HANDSET_ROOT", saved.c_str(), 1);
}

// A handset root whose name holds shell syntax still only gets the wake-lock files written.
TEST_F(NvWakeLockTest, RootWithShellCharactersIsNotInterpreted) {
  const fs::path odd = root.dir() / "x $(touch injected) 'q' ;y";
  fs::create_directories(odd / "sys/power");
  const std::string saved = std::getenv("HANDSET_ROOT");
  setenv("HANDSET_ROOT", odd.c_str(), 1);
  const fs::path cwd = fs::current_path();
  // A shell that ran the touch would create its file in the working directory, so this move puts
  // it where the last check looks.
  fs::current_path(root.dir());
  nv_take_wake_lock();
  nv_drop_wake_lock();
  fs::current_path(cwd);
  setenv("HANDSET_ROOT", saved.c_str(), 1);
  EXPECT_EQ(root.read_file("/x $(touch injected) 'q' ;y/sys/power/wake_lock"), "nvitem_work\n");
  EXPECT_EQ(root.read_file("/x $(touch injected) 'q' ;y/sys/power/wake_unlock"), "nvitem_work\n");
  EXPECT_FALSE(root.exists("/injected"));
}

}  // namespace
