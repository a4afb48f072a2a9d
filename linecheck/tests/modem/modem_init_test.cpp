/*
 * Runs the modem start-up against fake channels and checks what it wrote, what it kept and what it
 * logged. A test sets the properties that choose the channels, scripts the replies, then calls
 * modem_init_func, which works synchronously, so replies have to be in place first. Results land
 * in process-wide globals such as modem_ready, modem_fds and cali_info, which the tests read
 * directly. The last test covers string_replace alone and needs no channel.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fake_modem.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "modem/at.h"
#include "modem/modem.h"
#include "platform/clock.h"

namespace linecheck {
namespace {

using linecheck_test::ModemChannel;
using linecheck_test::reply_lines;
using Commands = std::vector<std::string>;

class ModemInit : public htest::HandsetTest {
 protected:
  // The descriptors are globals that outlive a test, so channels opened by one test must be closed
  // before the next.
  void TearDown() override {
    linecheck_test::close_modem_channels();
  }
  htest::LogCapture log;
};

TEST_F(ModemInit, AChannelCountOtherThanOneOrTwoOpensNothing) {
  // The channel exists, so an empty command list shows that the count stopped the start-up, not a
  // missing device.
  ModemChannel w1(root, "/dev/stty_w1");
  for (const char* count : {"", "3", "0", "x"}) {
    root.set_property("ro.modem.w.count", count);
    modem_init_func();
    EXPECT_EQ(modem_ready, 0);
    EXPECT_EQ(modem_fd_count, 0);
    EXPECT_EQ(modem_fds[0], -1);
  }
  EXPECT_TRUE(w1.commands().empty());
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "modem_init_func: mmitest get ro.modem.w.count = 3"));
}

TEST_F(ModemInit, TwoChannelsAreSetUpAndTheRepliesKept) {
  root.set_property("ro.modem.w.count", "2");
  ModemChannel w1(root, "/dev/stty_w1");
  ModemChannel w4(root, "/dev/stty_w4");
  // Commands without a scripted reply, such as "AT", still succeed here; only replies whose text
  // or failure matters are set.
  w1.reply("AT+CGMR", reply_lines({"+CGMR: BOOK-1", "OK"}));
  w1.reply("AT+SGMR=1,0,3,0", reply_lines({"+SGMR: GSM850 calibrated", "OK"}));
  w1.reply("AT+SGMR=1,0,3,1", reply_lines({"+SGMR: BAND1 Not calibrated", "OK"}));
  w1.reply("AT+CGSN", reply_lines({"861234567890123", "OK"}));
  w4.reply("AT+CGSN", reply_lines({"861234567890456", "OK"}));
  w4.reply("AT+SFUN=2", reply_lines({"ERROR"}));
  modem_init_func();
  EXPECT_EQ(modem_ready, 1);
  EXPECT_EQ(w1.commands(), (Commands{"AT", "AT+SMMSWAP=0", "AT+CGMR", "AT+SGMR=1,0,3,0",
                                     "AT+SGMR=1,0,3,1", "AT+CGSN", "AT+SFUN=2"}));
  // The second channel gets just the IMEI question and the SIM power-up. Its ERROR to the latter
  // is logged with the zero-based index 1 and does not clear modem_ready.
  EXPECT_EQ(w4.commands(), (Commands{"AT+CGSN", "AT+SFUN=2"}));
  EXPECT_STREQ(get_modem_version(), "+CGMR: BOOK-1");
  // The final OK is dropped and "BIT" is appended to the kept line.
  EXPECT_STREQ(cali_info, "+SGMR: GSM850 calibratedBIT");
  EXPECT_STREQ(cali_info1, "+SGMR: BAND1 Not calibratedBIT");
  EXPECT_STREQ(imei1, "861234567890123");
  EXPECT_STREQ(imei2, "861234567890456");
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "modem_init_func: AT+SFUN=2 open sim card 1 failed"));
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "modem_init_func: get modem version[13]: +CGMR: BOOK-1"));
}

TEST_F(ModemInit, TheLteChannelsAskForTheSecondBandList) {
  root.set_property("persist.modem.l.enable", "1");
  root.set_property("ro.modem.l.count", "1");
  ModemChannel lte1(root, "/dev/stty_lte1");
  lte1.reply("AT+SGMR=1,0,3,3", reply_lines({"+SGMR: LTE B1 calibrated", "OK"}));
  modem_init_func();
  EXPECT_EQ(modem_ready, 1);
  // Unlike a W channel, this one is also asked for list 3, kept in cali_info2, and gets no
  // AT+SFUN=2.
  EXPECT_EQ(lte1.commands(), (Commands{"AT", "AT+CGMR", "AT+SGMR=1,0,3,0", "AT+SGMR=1,0,3,1",
                                       "AT+SGMR=1,0,3,3", "AT+CGSN"}));
  EXPECT_STREQ(cali_info2, "+SGMR: LTE B1 calibratedBIT");
}

TEST_F(ModemInit, AFailedCommandLeavesTheModemNotReadyAndTheLockFree) {
  root.set_property("ro.modem.w.count", "1");
  ModemChannel w1(root, "/dev/stty_w1");
  w1.reply("AT+CGMR", reply_lines({"ERROR"}));
  modem_init_func();
  EXPECT_EQ(modem_ready, 0);
  EXPECT_EQ(w1.commands(), (Commands{"AT", "AT+CGMR"}));
  // The early exit must release the lock too, or later users of at_lock would block.
  EXPECT_TRUE(at_lock.try_lock());
  at_lock.unlock();
}

TEST_F(ModemInit, AMissingChannelIsTriedUntilItAppearsLoggedOnceASecond) {
  root.set_property("ro.modem.w.count", "1");
  // At scale 20, the 150 ms sleep lasts 3 program seconds. The environment is changed only while
  // the init thread is not running.
  setenv("HANDSET_TIME_SCALE", "20", 1);
  platform::restart_program_clock();
  std::thread init(modem_init_func);
  // Three program seconds of tries: a line at the first and about one a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ModemChannel w1(root, "/dev/stty_w1");
  init.join();
  unsetenv("HANDSET_TIME_SCALE");
  platform::restart_program_clock();
  EXPECT_EQ(modem_ready, 1);
  size_t tries = 0;
  for (const auto& r : log.records()) tries += r.text.find("modem_init_func: open ") == 0;
  EXPECT_GE(tries, 3u);
  EXPECT_LE(tries, 12u);
}

TEST(StringReplace, ReplacesLeftToRightWithoutRescanning) {
  char out[64];
  string_replace(out, sizeof out, "GSM calibrated, DCS calibrated", "calibrated", "cali");
  EXPECT_STREQ(out, "GSM cali, DCS cali");
  string_replace(out, sizeof out, "BAND1 BAND2", "BAND", "WCDMA BAND");
  EXPECT_STREQ(out, "WCDMA BAND1 WCDMA BAND2");
  // The size includes the terminator, so 8 leaves seven characters: "WCDMA B".
  string_replace(out, 8, "BAND1 BAND2", "BAND", "WCDMA BAND");
  EXPECT_STREQ(out, "WCDMA B");
}

}  // namespace
}  // namespace linecheck
