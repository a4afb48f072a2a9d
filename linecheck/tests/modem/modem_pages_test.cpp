// The modem's test pages run in process with the real UI core: drawn on the fb0
// stand-in, answered by an input device peer, talking to the fake modem.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/registry.h"
#include "core/ui.h"
#include "fake_modem.h"
#include "htest/display.h"
#include "htest/handset_root.h"
#include "htest/input_device.h"
#include "htest/log_capture.h"
#include "htest/process.h"
#include "modem/at.h"
#include "modem/modem.h"
#include "page_test.h"
#include "screen.h"
#include "ui_harness.h"

namespace linecheck {
namespace {

using linecheck_test::ModemChannel;
using linecheck_test::reply_lines;
using Commands = std::vector<std::string>;

using linecheck_test::kPageGreen;
using linecheck_test::kPageRed;

class ModemPages : public linecheck_test::PageTest {
 protected:
  void TearDown() override {
    PageTest::TearDown();
    linecheck_test::close_modem_channels();
  }
  // Opens the AT channels as the initialisation does.
  void open_channels(int count) {
    root.set_property("ro.modem.w.count", std::to_string(count));
    modem_init_func();
    ASSERT_EQ(modem_ready, 1);
  }
};

TEST_F(ModemPages, TheSimTestPassesWhenEveryCardAnswersReady) {
  ModemChannel w1(root, "/dev/stty_w1");
  ModemChannel w4(root, "/dev/stty_w4");
  open_channels(2);
  w1.reply("AT+EUICC?", reply_lines({"+EUICC: 0", "OK"}));
  w4.reply("AT+EUICC?", reply_lines({"+EUICC: 0", "OK"}));
  EXPECT_EQ(test_sim_start(), RL_PASS);
  EXPECT_EQ(get_result_state(15), RL_PASS);
  EXPECT_TRUE(log.has(3, "FACTORY", "sim_check_thread: get sim2, state=0"));
  EXPECT_GT(in_row(kPageGreen, 7), 0u);  // "成功" under "检测SIM卡1"
  EXPECT_EQ(test_sim_pretest(), RL_PASS);
}

TEST_F(ModemPages, OneCardNotReadyFailsTheSimTest) {
  ModemChannel w1(root, "/dev/stty_w1");
  ModemChannel w4(root, "/dev/stty_w4");
  open_channels(2);
  w1.reply("AT+EUICC?", reply_lines({"+EUICC: 0", "OK"}));
  w4.reply("AT+EUICC?", reply_lines({"+EUICC: 1", "OK"}));
  EXPECT_EQ(test_sim_start(), RL_FAIL);
  EXPECT_EQ(get_result_state(15), RL_FAIL);
  EXPECT_GT(in_row(kPageRed, 10), 0u);  // "失败" under "检测SIM卡2"
  EXPECT_EQ(test_sim_pretest(), RL_FAIL);
  EXPECT_TRUE(log.has(3, "FACTORY", "test_sim_pretest: mmitest get sim2, state=1"));
}

TEST_F(ModemPages, AConfiguredChannelThatIsNotOpenFailsTheSimTest) {
  root.set_property("ro.modem.w.count", "1");  // the initialisation is still opening it
  EXPECT_EQ(test_sim_start(), RL_FAIL);
  EXPECT_EQ(get_result_state(15), RL_FAIL);
  EXPECT_TRUE(log.has(3, "FACTORY", "sim_check_thread: get sim1, state=-1"));
  EXPECT_GT(in_row(kPageRed, 7), 0u);  // "失败" under "检测SIM卡1"
  EXPECT_EQ(test_sim_pretest(), RL_FAIL);

  ModemChannel w1(root, "/dev/stty_w1");
  open_channels(1);
  w1.reply("AT+EUICC?", reply_lines({"+EUICC: 0", "OK"}));
  root.set_property("ro.modem.w.count", "2");  // the second channel has not opened
  EXPECT_EQ(test_sim_start(), RL_FAIL);
  EXPECT_TRUE(log.has(3, "FACTORY", "sim_check_thread: get sim1, state=0"));
  EXPECT_TRUE(log.has(3, "FACTORY", "sim_check_thread: get sim2, state=-1"));
  EXPECT_EQ(test_sim_pretest(), RL_FAIL);
  EXPECT_TRUE(log.has(3, "FACTORY", "test_sim_pretest: mmitest get sim2, state=-1"));
  EXPECT_EQ(w1.commands(), (Commands{"AT", "AT+CGMR", "AT+SGMR=1,0,3,0", "AT+SGMR=1,0,3,1",
                                     "AT+CGSN", "AT+SFUN=2", "AT+EUICC?", "AT+EUICC?"}));
}

TEST_F(ModemPages, ALateSimStateIsNotCreditedToTheNextSimTest) {
  ModemChannel w1(root, "/dev/stty_w1");
  open_channels(1);
  w1.script("AT+EUICC?", [](int arrival) {
    return arrival == 0 ? "" : reply_lines({"+EUICC: 0", "OK"});
  });
  EXPECT_EQ(test_sim_start(), RL_FAIL);  // no reply within 5 s
  w1.send(reply_lines({"+EUICC: 1", "OK"}));  // the first test's reply, late
  ASSERT_TRUE(htest::eventually([&] { return w1.unread() > 0; }));
  EXPECT_EQ(test_sim_start(), RL_PASS);
  EXPECT_EQ(get_result_state(15), RL_PASS);
  EXPECT_EQ(test_sim_pretest(), RL_PASS);
}

TEST_F(ModemPages, WithoutChannelsTheSimTestPassesUnlessTheLteModemIsNotReady) {
  EXPECT_EQ(test_sim_start(), RL_PASS);
  EXPECT_EQ(test_sim_pretest(), RL_PASS);
  root.set_property("persist.modem.l.enable", "1");
  save_result(15, RL_FAIL);
  EXPECT_EQ(test_sim_start(), RL_NA);  // only the waiting text; nothing recorded
  EXPECT_EQ(get_result_state(15), RL_FAIL);
}

TEST_F(ModemPages, TheTelephoneTestRegistersCallsAndHangsUp) {
  ModemChannel w2(root, "/dev/stty_w2");
  int polls = 0;
  w2.script("AT+CREG?", [&polls](int arrival) {
    polls = arrival + 1;
    return reply_lines({arrival < 2 ? "+CREG: 1,1" : "+CREG: 2,5", "OK"});
  });
  auto test = std::async(std::launch::async, test_tel_start);
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  keys.key(KEY_VOLUMEDOWN, 1);
  EXPECT_EQ(test.get(), RL_PASS);
  EXPECT_EQ(w2.commands(),
            (Commands{"AT+SFUN=2", "AT+SFUN=5", "AT+TKTESTMODEM=15,10", "AT+SFUN=4", "AT+CREG?",
                      "AT+CREG?", "AT+CREG?", "ATD112@1,#;", "AT+SSAM=1", "ATH", "AT"}));
  EXPECT_EQ(get_result_state(26), RL_PASS);
  EXPECT_TRUE(log.has(3, "FACTORY", "test_tel_start: get ps state=5"));
}

TEST_F(ModemPages, InTestModeThreeTheTelephoneTestCallsTheOperator) {
  root.set_property("persist.radio.ssda.testmode", "3");
  ModemChannel w2(root, "/dev/stty_w2");
  w2.reply("AT+CREG?", reply_lines({"+CREG: 2,1", "OK"}));
  auto test = std::async(std::launch::async, test_tel_start);
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  keys.key(KEY_POWER, 1);
  EXPECT_EQ(test.get(), RL_FAIL);
  EXPECT_EQ(w2.commands(), (Commands{"AT+SFUN=2", "AT+SFUN=5", "AT+TKTESTMODEM=21,254", "AT+SFUN=4",
                                     "AT+CREG?", "ATD10086;", "AT+SSAM=1", "ATH", "AT"}));
}

TEST_F(ModemPages, AFailedInitialisationLeavesTheTelephoneTestRunning) {
  ModemChannel w1(root, "/dev/stty_w1");
  ModemChannel w2(root, "/dev/stty_w2");
  w1.reply("AT+CGMR", reply_lines({"ERROR"}));
  w2.reply("AT+CREG?", reply_lines({"+CREG: 2,8", "OK"}));
  root.set_property("ro.modem.w.count", "1");
  modem_init_func();
  EXPECT_EQ(modem_ready, 0);
  auto test = std::async(std::launch::async, test_tel_start);
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  keys.key(KEY_VOLUMEDOWN, 1);
  EXPECT_EQ(test.get(), RL_PASS);
  EXPECT_EQ(w2.commands().back(), "AT");
}

TEST_F(ModemPages, NoRegistrationWithinTheTimeFailsTheTelephoneTest) {
  const struct {
    const char* name;
    std::string creg;  // "" sends nothing
  } cases[] = {
      {"mode 1", reply_lines({"+CREG: 1,1", "OK"})},
      {"no CREG in the reply", reply_lines({"+CGREG: 2,1", "OK"})},
      {"never answered", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModemChannel w2(root, "/dev/stty_w2");
    w2.reply("AT+CREG?", c.creg);
    log.clear();
    EXPECT_EQ(test_tel_start(), RL_FAIL);
    EXPECT_TRUE(log.has_containing("FACTORY", "test_tel_start: mmitest tel test failed["));
    const Commands sent = w2.commands();
    EXPECT_EQ(sent.back(), "AT+CREG?");
    EXPECT_GT(in_row(kPageRed, 4), 0u);  // "打开协议栈失败,请稍后测试"
  }
  // No call channel at all.
  EXPECT_EQ(test_tel_start(), RL_FAIL);
}

TEST_F(ModemPages, TheRfPageColoursEntriesAndTurnsPages) {
  std::string band = "+SGMR:";
  for (int i = 0; i < 30; ++i) band += "BAND" + std::to_string(i) + " calibrated BIT,x:";
  band.resize(band.size() - 3);
  std::snprintf(cali_info, sizeof cali_info, "%s",
                "+SGMR:GSM850 calibrated BIT0,DCS:Not calibrated BIT");
  std::snprintf(cali_info1, sizeof cali_info1, "%sBIT", band.c_str());
  auto page = std::async(std::launch::async, test_cali_info);
  size_t waits = 0;
  auto press_when_waiting = [&](int key) {
    ASSERT_TRUE(wait_for("ui_wait_button: mmitest waite key", ++waits));
    keys.key(key, 1);
  };
  ASSERT_TRUE(wait_for("ui_wait_button: mmitest waite key"));
  EXPECT_TRUE(log.has(3, "FACTORY", "test_cali_info: gsm_num = 2,0,30"));
  EXPECT_GT(in_row(kPageGreen, 2), 0u);
  EXPECT_GT(in_row(kPageRed, 3), 0u);  // "Not cali"
  press_when_waiting(KEY_VOLUMEDOWN);
  press_when_waiting(KEY_VIR_NEXT_PAGE);
  press_when_waiting(KEY_VOLUMEDOWN);
  press_when_waiting(KEY_VOLUMEUP);  // not one of the page's keys
  press_when_waiting(KEY_POWER);
  EXPECT_EQ(page.get(), 0);
  EXPECT_TRUE(log.has_containing("FACTORY", "test_cali_info: the key is unexpected!"));
  EXPECT_TRUE(log.has(3, "FACTORY", "test_cali_info: exist"));
  EXPECT_EQ(htest::count_text(log.records(), "FACTORY", "test_cali_info: turn to the next page"),
            2u);
  EXPECT_EQ(htest::count_text(log.records(), "FACTORY", "test_cali_info: turn to the first page"),
            1u);
}

}  // namespace
}  // namespace linecheck
