/*
 * Checks the start-up steps against a scratch handset tree: reading the kernel command line,
 * waiting for the modem, setting up the factory log, rebooting or wiping, and draining the modem's
 * read-back channels. Each test lays out files, properties or sockets under the root, calls one
 * step and then looks at its return value, the captured log and the recorded shell or reboot
 * requests. Steps that work through other threads are polled or joined before their effects are
 * checked.
 */
#include "core/startup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "fake_modem.h"
#include "htest/files.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "htest/process.h"
#include "platform/log.h"
#include "platform/sockets.h"

namespace linecheck {
namespace {

// Adds a log capture to the scratch handset root, since many of the steps report what they did
// only through their log lines.
class Startup : public htest::HandsetTest {
 protected:
  htest::LogCapture log;
};

TEST_F(Startup, TheCommandLineAsksForTheModemWaitOnlyWithModemShutdown) {
  // The logged len is that of the value after "modem=", which ends at a space, a newline or the
  // end of the text: "shutdown" gives 8 and "shutdownx" 9. The whole value has to match, and the
  // first "modem=" decides, so a later "modem=shutdown" is not seen.
  const struct {
    const char* text;  // nullptr: no file
    int result;
    const char* line;
  } cases[] = {
      {"console=ttyS1 modem=shutdown\n", 1, "cmdline len = 8, str=shutdown"},
      {"modem=shutdown androidboot.mode=normal\n", 1, "cmdline len = 8, str=shutdown"},
      {"modem=shutdown", 1, "cmdline len = 8, str=shutdown"},
      {"modem=shutdownx\n", 0, "cmdline len = 9, str=shutdownx"},
      {"modem=normal modem=shutdown\n", 0, "cmdline len = 6, str=normal"},
      {"console=ttyS1\n", 0, "cmdline 'modem=' is not exist"},
      {"", 0, "cmdline modem=NULL"},
      {nullptr, 0, "/proc/cmdline open error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
    // Removed each time, so the nullptr case really finds no file after the earlier cases wrote
    // one.
    std::filesystem::remove(root.path("/proc/cmdline"));
    if (c.text != nullptr) root.write_file("/proc/cmdline", c.text);
    // Without this a line left by an earlier case could satisfy the check, as several cases expect
    // the same text.
    log.clear();
    EXPECT_EQ(factrory_parse_cmdline(), c.result);
    EXPECT_TRUE(
        log.has(htest::kDebug, "FACTORY", std::string("factrory_parse_cmdline: ") + c.line));
  }
}

TEST_F(Startup, TheModemWaitReconnectsUntilModemAlive) {
  // The server listens before the waiter starts, so no connection attempt is refused and the
  // number of attempts below is exact.
  base::unique_fd server(
      socket_local_server("control_modem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM));
  ASSERT_TRUE(server.valid());
  std::thread waiter(detect_modem_control);
  base::unique_fd first(accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(base::write_fully(first.get(), "Modem Assert"));
  first.reset();  // closed before "Modem Alive": connected again
  base::unique_fd second(accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(base::write_fully(second.get(), "Modem Alive"));
  // Returns only if "Modem Alive" ends the waiter; a waiter that missed it would hang the test
  // here.
  waiter.join();
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "detect_modem_control: read numRead=12, buf=Modem Assert"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "detect_modem_control: Modem is Alive"));
  // One success for each accepted connection, and as many attempts: the waiter reconnected once
  // after the close and did not retry in between.
  EXPECT_EQ(htest::count_text(log.records(), "FACTORY",
                              "detect_modem_control: connect socket <control_modem> success"),
            2u);
  EXPECT_EQ(htest::count_text(log.records(), "FACTORY",
                              "detect_modem_control: try to connect socket <control_modem>..."),
            2u);
}

TEST_F(Startup, TheFactoryLogIsRotatedAndFedByTheLogReader) {
  // Both generations exist beforehand, so the check can tell that the current log replaced the
  // older one instead of being dropped or appended to it.
  root.write_file("/data/vmark/linecheck_log/linecheck.log", "previous start\n");
  root.write_file("/data/vmark/linecheck_log/last_linecheck.log", "the one before\n");
  test_printlog_thread();
  const std::string current = root.path("/data/vmark/linecheck_log/linecheck.log");
  EXPECT_EQ(root.read_file("/data/vmark/linecheck_log/last_linecheck.log"), "previous start\n");
  // The shell commands are compared as recorded text, in order: the log reader is started in the
  // background, then the sync follows.
  EXPECT_EQ(root.records("shell"),
            (std::vector<std::string>{"logcat -v threadtime -f " + current + " & ", "sync"}));
  struct stat st{};
  ASSERT_EQ(stat(current.c_str(), &st), 0);
  // The exact bits matter: under a common umask of 022 a file created with 0664 would end up as
  // 0644, so the group's write permission would be missing.
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  ASSERT_EQ(stat(root.path("/data/vmark/linecheck_log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u);
  __android_log_write(ANDROID_LOG_DEBUG, "FACTORY", "main: after the start");
  // The line reaches the file some time after the write returns, so the file is polled. The
  // leading 3 is the number of Android's debug priority.
  EXPECT_TRUE(htest::eventually(
      [&] { return htest::read_file(current) == "3 FACTORY: main: after the start\n"; }));
}

TEST_F(Startup, AnEncryptedDeviceLogsToTheCache) {
  root.set_property("ro.crypto.state", "encrypted");
  root.make_dir("/cache");
  // The encrypted state alone moves the log; the folder under /data must not even be created.
  test_printlog_thread();
  EXPECT_TRUE(root.exists("/cache/linecheck_log/linecheck.log"));
  EXPECT_FALSE(root.exists("/data/vmark/linecheck_log"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_printlog_thread: ro.crypto.state=encrypted"));
}

TEST_F(Startup, AFailedStepEndsTheLogSetUp) {
  // No "/data/vmark": the folder cannot be made.
  test_printlog_thread();
  // The number in brackets is errno, and 2 is ENOENT: the parent folder is missing.
  EXPECT_TRUE(log.has_containing("FACTORY", "test_printlog_thread: mkdir " +
                                                root.path("/data/vmark/linecheck_log") +
                                                " failed.[2]"));
  // Neither the log reader nor the sync may be started once the folder has failed.
  EXPECT_TRUE(root.records("shell").empty());
}

TEST_F(Startup, RebootAndFactoryReset) {
  root.make_dir("/cache");
  // The old command is longer than the new one in both bytes and lines, so a write that did not
  // truncate the file would leave a tail for the comparison below to catch.
  root.write_file("/cache/recovery/command",
                  "--update_package=/cache/a-much-longer-old-command-line.zip\n--wipe_cache\n"
                  "--and-more-lines-than-three\n");
  EXPECT_EQ(phone_reboot(), 0);
  EXPECT_EQ(phone_shutdown(), 0);
  EXPECT_EQ(root.read_file("/cache/recovery/command"),
            "--wipe_data\n--locale=zh_CN\n--reason=wipe_data_via_recovery\n");
  // Both calls end in a reboot request, in call order. phone_shutdown asks for recovery, where the
  // command file written just before is to be read.
  EXPECT_EQ(root.records("reboot"),
            (std::vector<std::string>{"0xDEAD0003 0 normal", "0xDEAD0003 0 recovery"}));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "phone_reboot: ==== phone_reboot enter ===="));
  // The time consumed depends on how loaded the machine is.
  EXPECT_TRUE(log.has_containing(
      "FACTORY", "phone_shutdown: mmitest select menu = << 恢复出厂设置> consume time = "));
}

TEST_F(Startup, NoRecoveryFolderMeansNoReset) {
  // The failed mkdir does not end the function by itself: it still tries to open the command file,
  // and both failures are logged. It then returns -1 without a reboot, so the device is not sent
  // to recovery with no command.
  EXPECT_EQ(phone_shutdown(), -1);  // no "/cache" at all
  EXPECT_TRUE(root.records("reboot").empty());
  EXPECT_TRUE(log.has_containing("FACTORY", "phone_shutdown: mkdir /cache/recovery/ failed.[2]"));
  EXPECT_TRUE(
      log.has_containing("FACTORY", "phone_shutdown: open /cache/recovery/command failed[2]"));
}

// The read-back threads run for the life of the process, as on the handset: each of these tests
// runs in a child process of its own, so that they end with it and leave the next test alone.
// The child's exit status is whether its checks held (a failed check is printed by the child).
TEST_F(Startup, TheReadBackChannelsAreDrained) {
  // The body runs in the child. _Exit skips destructors and does not wait for the reader threads,
  // and HasFailure() turns failed checks into a non-zero status, since the parent cannot see them
  // otherwise.
  EXPECT_EXIT(
      {
        linecheck_test::ModemChannel w0(root, "/dev/stty_w0");
        linecheck_test::ModemChannel w3(root, "/dev/stty_w3");
        test_tel_init();
        w0.send(std::string(3000, 'a'));
        w3.send("+CREG: 1\r\n");
        EXPECT_TRUE(htest::eventually([&] { return w0.unread() == 0 && w3.unread() == 0; }));
        EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                            "test_tel_init: n=2 tel_autofeedback_port[1] =" +
                                root.path("/dev/stty_w3")));
        std::_Exit(HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(Startup, AMissingReadBackChannelLogsOnceASecond) {
  // With the LTE property set, only the first of the channels exists. The open fails with 2
  // (ENOENT), yet the reader thread still runs and reports 9 (EBADF) from reading a descriptor
  // that was not opened.
  EXPECT_EXIT(
      {
        root.set_property("persist.modem.l.enable", "1");
        linecheck_test::ModemChannel lte0(root, "/dev/stty_lte0");
        test_tel_init();
        EXPECT_TRUE(
            log.has_containing("FACTORY", "test_tel_init: open readback channel 1 faild[2]"));
        EXPECT_TRUE(htest::eventually(
            [&] { return log.has_containing("FACTORY", "read stty_lte0 length error[9]"); }));
        std::_Exit(HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace linecheck
