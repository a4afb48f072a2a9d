/*
 * Checks the small set of shell commands that platform::shell accepts and confines to the handset
 * root. Each test prepares files, runs commands, and then looks at the exit status, the recorded
 * command lines and the files themselves. Files in a folder outside the root serve as witnesses
 * that nothing there is changed.
 */
#include "platform/shell.h"

#include "platform/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "htest/files.h"
#include "htest/handset_root.h"
#include "htest/process.h"

namespace {

class Shell : public htest::HandsetTest {
 protected:
  // The result is a wait status, not an exit code: it must be a normal exit before the code can be
  // taken from it.
  int run(const std::string& command) {
    const int status = platform::shell(command.c_str());
    EXPECT_TRUE(WIFEXITED(status)) << command;
    return WEXITSTATUS(status);
  }
  mode_t mode_of(const std::string& device_path) {
    struct stat st{};
    stat(root.path(device_path).c_str(), &st);
    // The mask keeps the set-id and sticky bits besides the permissions, so a set-id bit that
    // slipped through would show.
    return st.st_mode & 07777;
  }
};

TEST_F(Shell, EachFormIsRecordedAndCarriedOutInsideTheRoot) {
  root.write_file("/data/misc/bt/a.conf", "a");
  root.write_file("/data/misc/bt/b.conf", "b");
  root.write_file("/data/misc/bt/keep.txt", "k");
  root.write_file("/sys/flash/node", "old contents\n");
  root.write_file("/productinfo/btmac.txt", "40:45:da:00:00:01");
  const std::string r = root.dir().string();
  htest::TempDir outside;
  htest::write_file(outside.file("kept"), "kept");
  // The order matters, since the commands act on the same files: the first rm of *.conf removes
  // two files, the same command then fails with nothing to match, and with -f it succeeds again.
  const struct {
    std::string command;
    int status;
  } cases[] = {
      {"sync", 0},
      {"chmod 664 " + r + "/productinfo/btmac.txt", 0},
      {"chmod 4755 " + r + "/productinfo/btmac.txt", 0},  // set-id bits are never set
      {"chmod 66x " + r + "/productinfo/btmac.txt", 1},
      {"chmod 664 " + r + "/productinfo/none.txt", 1},
      {"rm " + r + "/data/misc/bt/*.conf", 0},
      {"rm " + r + "/data/misc/bt/*.conf", 1},  // nothing left to match
      {"rm -f " + r + "/data/misc/bt/*.conf " + r + "/data/misc/bt/none", 0},
      {"echo 1 > " + r + "/sys/flash/node", 0},
      {"echo 1 > " + r + "/sys/flash/missing", 1},
      {"rm " + r + "/../etc/passwd", 1},
      {"rm -f " + outside.file("kept"), 1},
      {"echo 1 > " + outside.file("kept"), 1},
      {"mount -t vfat /dev/block/mmcblk1p1 /storage/sdcard0", 0},
      {"", 0},
  };
  std::vector<std::string> expected_records;
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.command), c.status) << c.command;
    expected_records.push_back(c.command);
  }
  // Every command is recorded as given and in order, including the refused ones and the empty one.
  EXPECT_EQ(root.records("shell"), expected_records);
  // The last successful chmod asked for 4755; without its set-id bit that is 0755. The two failed
  // ones after it change nothing.
  EXPECT_EQ(mode_of("/productinfo/btmac.txt"), 0755);
  EXPECT_FALSE(root.exists("/data/misc/bt/a.conf"));
  EXPECT_FALSE(root.exists("/data/misc/bt/b.conf"));
  EXPECT_EQ(root.read_file("/data/misc/bt/keep.txt"), "k");
  EXPECT_EQ(root.read_file("/sys/flash/node"), "1\n");
  // echo replaces the contents of an existing node but does not create a missing one.
  EXPECT_FALSE(root.exists("/sys/flash/missing"));
  EXPECT_EQ(htest::read_file(outside.file("kept")), "kept");
}

TEST_F(Shell, TheLogReaderCopiesEachNewLineOfThePlatformLog) {
  // Written before the reader starts, so it must not appear in the copy.
  __android_log_write(3, "FACTORY", "before the reader");
  const std::string out = root.path("/data/vmark/linecheck_log/linecheck.log");
  root.make_dir("/data/vmark/linecheck_log");
  EXPECT_EQ(run("logcat -v threadtime -f " + out + " & "), 0);
  __android_log_write(3, "FACTORY", "first after");
  __android_log_write(6, "FACTORY", "second after");
  // The trailing & lets the command return while copying goes on, so the output is polled until
  // both lines have arrived.
  EXPECT_TRUE(htest::eventually(
      [&] { return htest::read_file(out) == "3 FACTORY: first after\n6 FACTORY: second after\n"; }))
      << htest::read_file(out);
  EXPECT_EQ(root.records("shell"),
            std::vector<std::string>{"logcat -v threadtime -f " + out + " & "});
  htest::TempDir outside;
  EXPECT_EQ(run("logcat -v threadtime -f " + outside.file("elsewhere.log") + " &"), 1);
  EXPECT_FALSE(std::filesystem::exists(outside.file("elsewhere.log")));
}

TEST(ShellWithoutRoot, TouchesNothing) {
  unsetenv("HANDSET_ROOT");
  htest::TempDir dir;
  htest::write_file(dir.file("f"), "x");
  // With no root set, even a plain rm of an existing file is refused with status 1.
  EXPECT_EQ(WEXITSTATUS(platform::shell(("rm " + dir.file("f")).c_str())), 1);
  EXPECT_EQ(htest::read_file(dir.file("f")), "x");
}

}  // namespace
