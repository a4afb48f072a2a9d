// The internal storage, RTC and SD card tests in process with the real UI core: storage and
// card nodes in the handset root, the mount record and the failure list.
#include "power/power_storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/families.h"
#include "core/registry.h"
#include "core/ui.h"
#include "power_page.h"

namespace linecheck {
namespace {

namespace fs = std::filesystem;

using PowerStoragePage = linecheck_test::PowerPageTest;

// Internal storage.

struct StorageCase {
  std::vector<std::pair<std::string, std::string>> files;  // path, contents ("" a folder)
  std::vector<linecheck_test::ShownRow> rows;
  int result;
};

class InternalStorage : public PowerStoragePage,
                        public ::testing::WithParamInterface<StorageCase> {};

TEST_P(InternalStorage, SizeAndVerdict) {
  // Writes the case's nodes before the run. An empty string makes a folder, so a case cannot ask
  // for an empty file.
  for (const auto& [path, contents] : GetParam().files) {
    if (contents.empty()) {
      root.make_dir(path);
    } else {
      root.write_file(path, contents);
    }
  }
  EXPECT_EQ(test_emmc_start(), GetParam().result);
  EXPECT_EQ(result(ITEM_EMMC), GetParam().result);
  EXPECT_TRUE(rows_show(GetParam().rows));
}

// The block size counts 512-byte sectors: 16777216 * 512 is 8 GB. The mtd sizes are bytes, in hex
// or decimal: 0x100000 and 1048576 are 1 MB each and add up to 2.00 MB, although the numbers 0 and
// 7 leave a gap. A block device folder without its size node fails before any capacity is shown.
INSTANTIATE_TEST_SUITE_P(
    Storage, InternalStorage,
    ::testing::Values(
        StorageCase{{{"/sys/block/mmcblk0/size", "16777216\n"}},
                    {{2, CL_GREEN, "卡状态:有内部存储卡"},
                     {3, CL_GREEN, "内部存储容量: 8.00 GB"},
                     {4, CL_GREEN, "测试成功!"}},
                    RL_PASS},
        StorageCase{{{"/sys/devices/virtual/mtd/mtd0/size", "0x100000\n"},
                     {"/sys/devices/virtual/mtd/mtd7/size", "1048576\n"}},
                    {{3, CL_GREEN, "内部存储容量: 2.00 MB"}, {4, CL_GREEN, "测试成功!"}},
                    RL_PASS},
        // A size of 0 is no storage.
        StorageCase{{{"/sys/devices/virtual/mtd/", ""}},
                    {{3, CL_GREEN, "内部存储容量: 0.00 MB"}, {4, CL_RED, "测试失败!"}},
                    RL_FAIL},
        StorageCase{{{"/sys/block/mmcblk0", ""}}, {{3, CL_RED, "测试失败!"}}, RL_FAIL},
        StorageCase{{},
                    {{2, CL_RED, "卡状态:无内部存储卡"}, {3, CL_RED, "测试失败!"}},
                    RL_FAIL}));

// Real-time clock, on a scripted clock: 50 ms a reading from x.5 s, jumping ahead by `jump_us`
// from the reading at 2.4 s on.

struct ClockCase {
  // Added to the readings from the 49th on; 0 leaves the clock even.
  long jump_us;
  const char* elapsed_log;
  int result;
};

// Globals, because rtc_clock is a plain function pointer and its replacement cannot carry state of
// its own. SetUp resets both for each case.
int clock_readings = 0;
long clock_jump_us = 0;

int scripted_clock(timeval* now) {
  const int k = clock_readings++;
  // Reading k is 0.5 + 0.05 * k seconds past 1700000000, so the second changes at k = 10, 30 and
  // 50. The jump starts at k = 48, which is 2.4 s after the first reading.
  const long long us = 1'700'000'000'500'000LL + 50'000LL * k + (k >= 48 ? clock_jump_us : 0);
  now->tv_sec = static_cast<time_t>(us / 1'000'000);
  now->tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  return 0;
}

class RealTimeClock : public PowerStoragePage, public ::testing::WithParamInterface<ClockCase> {
 protected:
  void SetUp() override {
    PowerStoragePage::SetUp();
    // Must be reset before the run, or the next case would begin in the middle of the script.
    clock_readings = 0;
    clock_jump_us = GetParam().jump_us;
    rtc_clock = scripted_clock;
  }
  void TearDown() override {
    // Put back so that later tests in this process read the real clock again.
    rtc_clock = program_clock_;
    PowerStoragePage::TearDown();
  }
  // Initialised when the fixture is built, before SetUp replaces rtc_clock, so it holds the
  // program's own function.
  int (*const program_clock_)(timeval*) = rtc_clock;
};

TEST_P(RealTimeClock, ThirdChangeOfTheSecondBetweenTwoAndThreeSecondsPasses) {
  const bool pass = GetParam().result == RL_PASS;
  EXPECT_EQ(test_rtc_start(), GetParam().result);
  EXPECT_EQ(result(ITEM_RTC), GetParam().result);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", GetParam().elapsed_log));
  // The first reading, 1700000000.5, cut to whole seconds.
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "test_rtc_start: start gettimeofday time last is 1700000000"));
  EXPECT_TRUE(rows_show({{4, pass ? CL_GREEN : CL_RED, pass ? "测试成功!" : "测试失败!"}}));
}

// The elapsed time comes from the reading after the third change. Without a jump the change shows
// at k = 50 and k = 51 gives 51 * 50000 = 2550000 us, within 2 to 3 s. With the jump, k = 48
// already reads 3.6 s, and k = 49 gives 49 * 50000 + 700000 = 3150000 us, which is too long.
INSTANTIATE_TEST_SUITE_P(
    Rtc, RealTimeClock,
    ::testing::Values(ClockCase{0, "test_rtc_start: time_use time is 2550000", RL_PASS},
                      ClockCase{700'000, "test_rtc_start: time_use time is 3150000", RL_FAIL}));

// SD card.

// Sets an environment variable for the test's life, restoring what was there.
class ScopedEnv {
 public:
  // A null value removes the variable for the object's life instead of setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, since the pointer from getenv may no longer be valid once the
    // environment changes.
    if (const char* old = std::getenv(name)) saved_ = old;
    // Kept apart from saved_, because a variable that was set but empty must come back as empty,
    // not be removed.
    had_ = std::getenv(name) != nullptr;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, saved_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the old value a second time, possibly over a newer one.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

// Provides a card partition, its size node and an empty mount folder. The environment names that
// folder as external storage and leaves the secondary one unset, whatever the host has.
class SdCard : public PowerStoragePage {
 protected:
  void SetUp() override {
    PowerStoragePage::SetUp();
    root.write_file("/dev/block/mmcblk1p1", std::string(4096, '\0'));
    // In sectors: 2048000 * 512 bytes is the 1000 MB shown on the screen.
    root.write_file("/sys/block/mmcblk1/size", "2048000\n");
    root.make_dir("/storage/sdcard0");
  }
  // `result` is "0" for a mount that worked, or else the name of the error it was made to fail
  // with.
  std::string mount_record(const char* result) const {
    return card + " " + point + " vfat 0xe - " + result;
  }
  const std::string card = root.path("/dev/block/mmcblk1p1");
  // Must be declared before `external`, whose initialiser uses it: members are initialised in
  // order of declaration.
  const std::string point = root.path("/storage/sdcard0");
  ScopedEnv secondary{"SECONDARY_STORAGE", nullptr};
  ScopedEnv external{"EXTERNAL_STORAGE", point.c_str()};
};

// The values 0 to 255 twice over, 512 bytes in all, as the program writes them to the card.
std::string test_pattern() {
  std::string bytes(512, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 256);
  return bytes;
}

TEST_F(SdCard, TheCardIsMountedWrittenAndReadBack) {
  EXPECT_EQ(test_sdcard_start(), RL_PASS);
  EXPECT_EQ(result(ITEM_SDCARD), RL_PASS);
  // The test file stays on the card after the run, so its contents can be compared here.
  EXPECT_EQ(root.read_file("/storage/sdcard0/test.txt"), test_pattern());
  EXPECT_EQ(root.records("mount"), std::vector<std::string>{mount_record("0")});
  EXPECT_TRUE(rows_show({{3, CL_GREEN, "检测到存储卡"},
                         {4, CL_GREEN, "存储卡容量:"},
                         {5, CL_GREEN, "1000 MB"},
                         {6, CL_GREEN, "读写测试成功!"},
                         {7, CL_GREEN, "测试成功!"}}));
}

TEST_F(SdCard, AFailedMountFailsUnlessTheCardIsAlreadyMounted) {
  // The failing mount comes first: the run with EBUSY leaves a test file, and the check that none
  // exists would then fail.
  root.set_failures({"mount EINVAL"});
  EXPECT_EQ(test_sdcard_start(), RL_FAIL);
  EXPECT_EQ(result(ITEM_SDCARD), RL_FAIL);
  EXPECT_FALSE(root.exists("/storage/sdcard0/test.txt"));
  EXPECT_TRUE(rows_show({{4, CL_RED, "读写测试失败!"}, {5, CL_RED, "测试失败!"}}));

  // EBUSY means that something is mounted there already, so the program goes on to write and read
  // as usual.
  root.set_failures({"mount EBUSY"});
  EXPECT_EQ(test_sdcard_start(), RL_PASS);
  EXPECT_EQ(result(ITEM_SDCARD), RL_PASS);
  EXPECT_EQ(root.records("mount"),
            (std::vector<std::string>{mount_record("EINVAL"), mount_record("EBUSY")}));
}

TEST_F(SdCard, ALinkInPlaceOfTheTestFileIsNotFollowed) {
  fs::create_symlink("/dev/zero", root.path("/storage/sdcard0/test.txt"));
  EXPECT_EQ(test_sdcard_start(), RL_FAIL);
  EXPECT_TRUE(rows_show({{6, CL_RED, "读写测试失败!"}, {7, CL_RED, "测试失败!"}}));

  // The old link has to go first, as create_symlink throws if the name exists. The second link
  // leads to an ordinary file, whose unchanged contents show that nothing was written through it.
  fs::remove(root.path("/storage/sdcard0/test.txt"));
  root.write_file("/outside.txt", "kept");
  fs::create_symlink(root.path("/outside.txt"), root.path("/storage/sdcard0/test.txt"));
  EXPECT_EQ(test_sdcard_start(), RL_FAIL);
  EXPECT_EQ(root.read_file("/outside.txt"), "kept");
}

TEST_F(SdCard, WithoutACardOrAStorageFolderTheTestFails) {
  {
    // Hides the fixture's value only inside this block; the second run needs the folder again to
    // get as far as looking for the card.
    ScopedEnv no_external{"EXTERNAL_STORAGE", nullptr};
    EXPECT_EQ(test_sdcard_start(), RL_FAIL);
    EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                        "sdcard_rw: mmitest Can't find the external storage environment"));
  }
  fs::remove(card);
  EXPECT_EQ(test_sdcard_start(), RL_FAIL);
  EXPECT_EQ(result(ITEM_SDCARD), RL_FAIL);
  EXPECT_EQ(root.records("mount").size(), 1u);  // only the first run mounted
  EXPECT_TRUE(rows_show({{3, CL_RED, "未检测到存储卡"}, {4, CL_RED, "测试失败!"}}));
}

TEST_F(SdCard, ThePreTestMountsThroughTheShellAndOpensTheCard) {
  EXPECT_EQ(test_sdcard_pretest(), RL_PASS);
  EXPECT_EQ(result(ITEM_SDCARD), RL_PASS);
  // Without the card the shell command is still issued, but opening the card fails, and that
  // decides the verdict.
  fs::remove(card);
  EXPECT_EQ(test_sdcard_pretest(), RL_FAIL);
  EXPECT_EQ(result(ITEM_SDCARD), RL_FAIL);
  // Compared as a whole string, so the two spaces before the mount point are part of what is
  // expected.
  const std::string command =
      "mount -t vfat -o nosuid,nodev,noexec " + card + "  " + root.path("/sdcard");
  EXPECT_EQ(root.records("shell"), (std::vector<std::string>{command, command}));
  // The pre-test leaves mounting to the shell and makes no mount call of its own.
  EXPECT_TRUE(root.records("mount").empty());
}

}  // namespace
}  // namespace linecheck
