// The internal storage (item 45), real-time clock (item 24) and SD card (item 14) tests: each
// runs to its verdict on the main thread without the operator.
#include "power/power_storage.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "platform/handset_root.h"
#include "platform/mount.h"
#include "platform/shell.h"

namespace linecheck {

// Runs the storage and clock checks; the tests turn their outcome into a pass or fail code, save
// it under their item and return it. On the storage pages each drawing call hands back the row for
// the next one, so the verdict lands below the last line shown. The card test goes from opening
// the device through mounting and sizing it to a write and read-back. The clock test takes its
// time through the pointer defined here.
int (*rtc_clock)(timeval* now) = platform::gettimeofday;

namespace {

constexpr const char* kMtd = "/sys/devices/virtual/mtd/";
constexpr const char* kEmmc = "/sys/block/mmcblk0";
constexpr const char* kEmmcSize = "/sys/block/mmcblk0/size";
constexpr const char* kCard = "/dev/block/mmcblk1p1";
constexpr const char* kCardSize = "/sys/block/mmcblk1/size";
constexpr const char* kCardMountPoint = "/storage/sdcard0";
// The card is mounted without set-user-id programs, device nodes or programs to run.
constexpr unsigned long kCardMountFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
constexpr size_t kTestBytes = 512;

// The colour stays set after the call, so a plain ui_show_text that follows draws in it; the
// return value is the row to draw next.
int show_line(int row, int colour, const char* text) {
  ui_set_color(colour);
  return ui_show_text(row, 0, text);
}

// The verdict row, presented; then a second to read it.
int show_verdict(int row, bool pass) {
  show_line(row, pass ? CL_GREEN : CL_RED, pass ? "测试成功!" : "测试失败!");
  gr_flip();
  platform::sleep(1);
  return pass ? RL_PASS : RL_FAIL;
}

// The sum of the mtd partitions' sizes in bytes (missing nodes skipped).
unsigned long mtd_total() {
  unsigned long total = 0;
  for (int i = 0; i <= 9; ++i) {
    char path[64];
    std::snprintf(path, sizeof(path), "/sys/devices/virtual/mtd/mtd%d/size", i);
    const auto size = read_size_node("test_emmc_start", path);
    if (size) total += *size;
  }
  return total;
}

int emmc_verdict() {
  const bool mtd = node_exists(kMtd);
  if (!mtd && !node_exists(kEmmc)) {
    const int row = show_line(2, CL_RED, "卡状态:无内部存储卡");
    return show_verdict(row, false);
  }
  int row = show_line(2, CL_GREEN, "卡状态:有内部存储卡");
  gr_flip();
  char text[64];
  if (mtd) {
    const unsigned long total = mtd_total();
    std::snprintf(text, sizeof(text), "%s %4.2f MB", "内部存储容量:",
                  total / 1024.0 / 1024.0);
    row = ui_show_text(row, 0, text);
    gr_flip();
    // When no size node could be read the total is 0, which fails the test although the mtd
    // directory exists.
    return show_verdict(row, total > 0);
  }
  const auto sectors = read_size_node("test_emmc_start", kEmmcSize);
  if (!sectors) return show_verdict(row, false);
  // Each sector counts as half a KiB: 62,914,560 sectors are 31,457,280 KiB, shown as 30.00 GB.
  std::snprintf(text, sizeof(text), "%s %4.2f GB", "内部存储容量:",
                *sectors * 0.5 / 1024 / 1024);
  row = ui_show_text(row, 0, text);
  return show_verdict(row, *sectors > 0);
}

// Draws the date and time of `now` in rows 2 and 3.
void show_clock(const timeval& now) {
  const time_t seconds = now.tv_sec;
  tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  char time[32];
  std::strftime(date, sizeof(date), "Data:%Y/%m/%d", &local);
  std::strftime(time, sizeof(time), "Time:%I:%M:%S", &local);
  ui_clear_rows(2, 3);
  ui_set_color(CL_GREEN);
  ui_show_text(2, 0, date);
  ui_show_text(3, 0, time);
  gr_flip();
}

// The card's checks after it was opened: mount, size, read and write. Draws from `row` on and
// leaves it after the last line drawn; false on a failure.
bool sdcard_checks(int& row) {
  const std::string card = platform::handset_path(kCard);
  const std::string point = platform::handset_path(kCardMountPoint);
  if (platform::mount(card.c_str(), point.c_str(), "vfat", kCardMountFlags, nullptr) != 0) {
    // Copied at once, because the logging call may change errno before the EBUSY test below.
    const int error = errno;
    FLOG("%s: mount %s failed.[%d][%s][%d]\n", card.c_str(), error, std::strerror(error), __LINE__);
    // Already mounted is fine; otherwise the check would run on whatever lies below the point.
    if (error != EBUSY) {
      row = show_line(row, CL_RED, "读写测试失败!");
      return false;
    }
  }
  const auto sectors = read_size_node("test_sdcard_start", kCardSize);
  if (!sectors) {
    row = show_line(row, CL_RED, "存储卡容量检测失败!");
    return false;
  }
  row = show_line(row, CL_GREEN, "存储卡容量:");
  char text[32];
  // 2,048 sectors of 512 bytes make one MB, and the division drops the fraction: 31,116,288
  // sectors print as 15193 MB.
  std::snprintf(text, sizeof(text), "%ld MB", static_cast<long>(*sectors / 2048));
  row = ui_show_text(row, 0, text);
  gr_flip();
  if (sdcard_rw() != 0) {
    row = show_line(row, CL_RED, "读写测试失败!");
    return false;
  }
  row = show_line(row, CL_GREEN, "读写测试成功!");
  return true;
}

}  // namespace

int test_emmc_start() {
  ui_clear_screen();
  ui_show_title("- FLASH");
  gr_flip();
  const int result = emmc_verdict();
  save_result(ITEM_EMMC, result);
  return result;
}

int test_rtc_start() {
  ui_clear_screen();
  ui_show_title("- 实时时钟");
  gr_flip();
  timeval start{};
  rtc_clock(&start);
  time_t last = start.tv_sec;
  FLOG("%s: start gettimeofday time last is %ld\n", static_cast<long>(last));
  // Waits for three changes of the second. The start falls somewhere inside a second, so the first
  // change comes early and the other two take a full second each: from 10.4 s the changes are at
  // 11, 12 and 13, about 2.6 s in all.
  for (int changes = 0; changes < 3;) {
    platform::usleep(10 * 1000);
    timeval now{};
    rtc_clock(&now);
    show_clock(now);
    if (now.tv_sec != last) {
      last = now.tv_sec;
      ++changes;
    }
  }
  timeval end{};
  rtc_clock(&end);
  // Widened before the multiplication so that a 32-bit time cannot overflow. The microsecond part
  // may be negative: 10.900000 to 13.000500 gives 3,000,000 - 899,500 = 2,100,500.
  const long long elapsed = (static_cast<long long>(end.tv_sec) - start.tv_sec) * 1000000LL +
                            (end.tv_usec - start.tv_usec);
  FLOG("%s: time_use time is %lld\n", elapsed);
  // Just over 2 s up to just under 3 s.
  const bool pass = elapsed >= 2000001 && elapsed - 2000001 <= 999997;
  const int result = show_verdict(4, pass);
  save_result(ITEM_RTC, result);
  return result;
}

int sdcard_rw() {
  const char* dir = std::getenv("SECONDARY_STORAGE");
  // EXTERNAL_STORAGE is only the fallback. The directory comes from the environment and not from
  // kCardMountPoint, so the file is on the mounted card only if both name the same place.
  if (dir == nullptr) dir = std::getenv("EXTERNAL_STORAGE");
  if (dir == nullptr) {
    FLOG("%s: mmitest Can't find the external storage environment\n");
    return -1;
  }
  const std::string path = std::string(dir) + "/test.txt";
  // Only a regular file of the card: a link is not followed, a device or pipe not used.
  base::unique_fd fd(
      open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    FLOG("%s: open %s failed.[%d][%s][%d]\n", path.c_str(), errno, std::strerror(errno), __LINE__);
    return -1;
  }
  unsigned char data[kTestBytes];
  // Counts 0 to 255 twice, so every byte value is written.
  for (size_t i = 0; i < kTestBytes; ++i) data[i] = static_cast<unsigned char>(i % 256);
  if (write(fd.get(), data, kTestBytes) != static_cast<ssize_t>(kTestBytes)) {
    FLOG("%s: write data failed\n");
    return -1;
  }
  unsigned char back[kTestBytes] = {};
  // The write left the offset at 512; without the rewind the read would start behind the pattern.
  lseek(fd.get(), 0, SEEK_SET);
  const ssize_t got = read(fd.get(), back, kTestBytes);
  if (got != static_cast<ssize_t>(kTestBytes)) {
    FLOG("%s: read %d byte data\n", static_cast<int>(got));
    return -1;
  }
  if (std::memcmp(data, back, kTestBytes) != 0) {
    FLOG("%s: read data failed\n");
    return -1;
  }
  return 0;
}

int test_sdcard_start() {
  ui_clear_screen();
  ui_show_title("- 存储卡");
  int row = show_line(2, CL_WHITE, "存储卡测试开始:");
  gr_flip();
  const std::string card = platform::handset_path(kCard);
  base::unique_fd fd(platform::device_open(card.c_str(), O_RDWR));
  bool pass = false;
  if (!fd.valid()) {
    FLOG("%s: open %s failed.[%d][%s][%d]\n", card.c_str(), errno, std::strerror(errno), __LINE__);
    row = show_line(row, CL_RED, "未检测到存储卡");
  } else {
    row = show_line(row, CL_GREEN, "检测到存储卡");
    gr_flip();
    pass = sdcard_checks(row);
  }
  const int result = show_verdict(row, pass);
  // The device stays open through the checks and the verdict; it is closed here, before the result
  // is saved, and not at the end of the scope.
  fd.reset();
  save_result(ITEM_SDCARD, result);
  platform::usleep(500 * 1000);
  return result;
}

// Draws nothing. The outcome of the mount command is not looked at: the result is a pass when the
// card's device opens. The mount options repeat kCardMountFlags as text, so the two have to change
// together.
int test_sdcard_pretest() {
  const std::string card = platform::handset_path(kCard);
  const std::string command =
      "mount -t vfat -o nosuid,nodev,noexec " + card + "  " + platform::handset_path("/sdcard");
  platform::shell(command.c_str());
  base::unique_fd fd(platform::device_open(card.c_str(), O_RDWR));
  const int result = fd.valid() ? RL_PASS : RL_FAIL;
  save_result(ITEM_SDCARD, result);
  return result;
}

}  // namespace linecheck
