// The modem's test pages run in process with the real UI core: drawn on the fb0
// stand-in, answered by an input device peer, talking to the fake modem.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/graphics.h"
#include "core/input.h"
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

class ModemPages : public linecheck_test::PageTest {
 protected:
  void TearDown() override {
    PageTest::TearDown();
    linecheck_test::close_modem_channels();
  }
  // Runs the telephone test to its end: when it calls, the operator passes the call; otherwise
  // it fails by itself, never waiting to be judged, as the protocol stack did not open.
  void telephone_test_ends(bool calls) {
    auto test = std::async(std::launch::async, test_tel_start);
    const linecheck_test::FailKeyOnExit ends(test);
    if (calls) {
      ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
      keys.key(KEY_VOLUMEDOWN, 1);
      EXPECT_EQ(test.get(), RL_PASS);
    } else {
      ASSERT_EQ(test.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(test.get(), RL_FAIL);
      EXPECT_TRUE(rows_show(2, {{CL_GREEN, "112拨打中....."},
                                {CL_GREEN, "请注意通话语音"},
                                {CL_RED, "打开协议栈失败,请稍后测试"}}));
    }
  }
  // Opens the AT channels as the initialisation does.
  void open_channels(int count) {
    root.set_property("ro.modem.w.count", std::to_string(count));
    modem_init_func();
    ASSERT_EQ(modem_ready, 1);
  }
};

// The SIM test and its pre-test with one or two cards: each card's state is shown under its
// heading, and only every card ready ("+EUICC: 0") passes.
struct SimCase {
  const char* name;
  std::vector<int> states;  // the state each AT channel reports
  int code;
  std::vector<linecheck_test::PageLine> rows;  // from row 2
};

class SimTest : public ModemPages, public ::testing::WithParamInterface<SimCase> {};

TEST_P(SimTest, EachCardIsShownAndOnlyEveryCardReadyPasses) {
  const SimCase& c = GetParam();
  const char* paths[] = {"/dev/stty_w1", "/dev/stty_w4"};
  std::vector<std::unique_ptr<ModemChannel>> channels;
  for (size_t i = 0; i < c.states.size(); ++i) {
    channels.push_back(std::make_unique<ModemChannel>(root, paths[i]));
  }
  open_channels(static_cast<int>(c.states.size()));
  for (size_t i = 0; i < c.states.size(); ++i) {
    channels[i]->reply("AT+EUICC?", reply_lines({"+EUICC: " + std::to_string(c.states[i]), "OK"}));
  }
  EXPECT_EQ(test_sim_start(), c.code);
  EXPECT_EQ(result(ITEM_SIM), c.code);
  EXPECT_TRUE(rows_show(2, c.rows));
  EXPECT_EQ(test_sim_pretest(), c.code);
  for (size_t i = 0; i < c.states.size(); ++i) {
    const std::string sim =
        "sim" + std::to_string(i + 1) + ", state=" + std::to_string(c.states[i]);
    EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "sim_check_thread: get " + sim)) << sim;
    EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_sim_pretest: mmitest get " + sim)) << sim;
  }
}

// The page: the heading rows 2 and 4, then per card its heading and state with a blank row
// after, then the verdict.
std::vector<linecheck_test::PageLine> sim_page(const std::vector<bool>& ready) {
  std::vector<linecheck_test::PageLine> rows = {
      {CL_WHITE, "检测SIM卡中..."}, {}, {CL_WHITE, "检测结果:"}, {}};
  bool all = true;
  for (size_t i = 0; i < ready.size(); ++i) {
    rows.push_back({CL_WHITE, i == 0 ? "检测SIM卡1" : "检测SIM卡2"});
    rows.push_back({ready[i] ? CL_GREEN : CL_RED, ready[i] ? "成功" : "失败"});
    rows.push_back({});
    all = all && ready[i];
  }
  rows.push_back({all ? CL_GREEN : CL_RED, all ? "测试成功!" : "测试失败!"});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(
    Cards, SimTest,
    ::testing::Values(SimCase{"OneReady", {0}, RL_PASS, sim_page({true})},
                      SimCase{"OneNotReady", {1}, RL_FAIL, sim_page({false})},
                      SimCase{"BothReady", {0, 0}, RL_PASS, sim_page({true, true})},
                      SimCase{"SecondNotReady", {0, 1}, RL_FAIL, sim_page({true, false})},
                      SimCase{"FirstNotReady", {2, 0}, RL_FAIL, sim_page({false, true})}),
    [](const ::testing::TestParamInfo<SimCase>& info) { return std::string(info.param.name); });

TEST_F(ModemPages, AConfiguredChannelThatIsNotOpenFailsTheSimTest) {
  root.set_property("ro.modem.w.count", "1");  // the initialisation is still opening it
  EXPECT_EQ(test_sim_start(), RL_FAIL);
  EXPECT_EQ(result(ITEM_SIM), RL_FAIL);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "sim_check_thread: get sim1, state=-1"));
  EXPECT_TRUE(rows_show(
      6, {{CL_WHITE, "检测SIM卡1"}, {CL_RED, "失败"}, {}, {CL_RED, "测试失败!"}}));
  EXPECT_EQ(test_sim_pretest(), RL_FAIL);

  ModemChannel w1(root, "/dev/stty_w1");
  open_channels(1);
  w1.reply("AT+EUICC?", reply_lines({"+EUICC: 0", "OK"}));
  root.set_property("ro.modem.w.count", "2");  // the second channel has not opened
  EXPECT_EQ(test_sim_start(), RL_FAIL);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "sim_check_thread: get sim1, state=0"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "sim_check_thread: get sim2, state=-1"));
  EXPECT_EQ(test_sim_pretest(), RL_FAIL);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_sim_pretest: mmitest get sim2, state=-1"));
  EXPECT_EQ(w1.commands(), (Commands{"AT", "AT+CGMR", "AT+SGMR=1,0,3,0", "AT+SGMR=1,0,3,1",
                                     "AT+CGSN", "AT+SFUN=2", "AT+EUICC?", "AT+EUICC?"}));
}

// The first SIM test's question is answered late: before the next test's question is written or
// just after it. The next test and its pre-test judge the modem's own answer to their question.
struct LateSimCase {
  const char* name;
  int late_state;    // the first question's answer (-1: lost, it never comes)
  bool before_next;  // waiting before the next question, else right after it
  int own_state;     // the answer to each later question
  int code;
};

class LateSimTest : public ModemPages, public ::testing::WithParamInterface<LateSimCase> {};

TEST_P(LateSimTest, ALateSimStateIsNotCreditedToTheNextSimTest) {
  const LateSimCase& c = GetParam();
  ModemChannel w1(root, "/dev/stty_w1");
  open_channels(1);
  const std::string late =
      c.late_state < 0 ? "" : reply_lines({"+EUICC: " + std::to_string(c.late_state), "OK"});
  const std::string own = reply_lines({"+EUICC: " + std::to_string(c.own_state), "OK"});
  w1.script("AT+EUICC?", [late, own, with_next = !c.before_next](int arrival) {
    if (arrival == 0) return std::string();  // no answer within 5 s
    return arrival == 1 && with_next ? late + own : own;
  });
  EXPECT_EQ(test_sim_start(), RL_FAIL);
  if (c.before_next) {
    w1.send(late);
    ASSERT_TRUE(htest::eventually([&] { return w1.unread() > 0; }));
  }
  EXPECT_EQ(test_sim_start(), c.code);
  EXPECT_EQ(result(ITEM_SIM), c.code);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "sim_check_thread: get sim1, state=" + std::to_string(c.own_state)));
  EXPECT_EQ(test_sim_pretest(), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LateSimTest,
    ::testing::Values(LateSimCase{"WaitingBeforeTheNextQuestion", 1, true, 0, RL_PASS},
                      LateSimCase{"CardPresentAfterTheNextQuestion", 0, false, 1, RL_FAIL},
                      LateSimCase{"NoCardAfterTheNextQuestion", 1, false, 0, RL_PASS},
                      LateSimCase{"TheFirstAnswerLost", -1, false, 0, RL_PASS}),
    [](const ::testing::TestParamInfo<LateSimCase>& info) { return std::string(info.param.name); });

// A start-up command whose answer is lost leaves the modem not ready (or, the SIM power-up, goes
// on), and costs the channel's next command one wait: every SIM test has its own answer.
TEST_F(ModemPages, AStartUpAnswerLostCostsTheNextSimQuestionOneWaitOnly) {
  for (const char* lost : {"AT", "AT+CGMR", "AT+SFUN=2"}) {
    SCOPED_TRACE(lost);
    ModemChannel w1(root, "/dev/stty_w1");
    w1.script(lost, [](int arrival) { return arrival == 0 ? "" : reply_lines({"OK"}); });
    w1.reply("AT+EUICC?", reply_lines({"+EUICC: 0", "OK"}));
    root.set_property("ro.modem.w.count", "1");
    modem_init_func();
    EXPECT_EQ(modem_ready, std::string(lost) == "AT+SFUN=2" ? 1 : 0);
    log.clear();
    EXPECT_EQ(test_sim_start(), RL_PASS);
    EXPECT_EQ(test_sim_pretest(), RL_PASS);
    EXPECT_EQ(test_sim_start(), RL_PASS);
    EXPECT_EQ(htest::count_text(log.records(), "FACTORY", "modem_send_at: mmitest select time out"),
              1u);
    linecheck_test::close_modem_channels();
  }
}

// A modem that never answers "AT", the start-up one included: the initialisation fails at its
// first command, and the channel's next question pays for it, then gives up on the lone "AT"s
// and fails. Every later question has its own answer.
TEST_F(ModemPages, AModemThatNeverAnswersAtCostsOneSimQuestionOnly) {
  ModemChannel w1(root, "/dev/stty_w1");
  w1.reply("AT", "");
  w1.reply("AT+EUICC?", reply_lines({"+EUICC: 0", "OK"}));
  root.set_property("ro.modem.w.count", "1");
  modem_init_func();
  EXPECT_EQ(modem_ready, 0);
  EXPECT_EQ(test_sim_start(), RL_FAIL);
  log.clear();
  EXPECT_EQ(test_sim_pretest(), RL_PASS);
  EXPECT_EQ(test_sim_start(), RL_PASS);
  EXPECT_EQ(test_sim_start(), RL_PASS);
  EXPECT_EQ(htest::count_text(log.records(), "FACTORY", "modem_send_at: mmitest select time out"),
            0u);
  EXPECT_EQ(w1.commands(), (Commands{"AT", "AT+EUICC?", "AT", "AT", "AT", "AT+EUICC?",
                                     "AT+EUICC?", "AT+EUICC?"}));
}

// The page's wait empties the key queue when it begins, so the worker queues its verdict again
// each second until the wait has ended: a verdict the wait did not take (here one it refused
// while the pass key was hidden) is not the last. A verdict the worker queues as the wait ends
// (here the operator's key comes while the worker waits to draw its verdict) goes with the
// page: the next wait takes the operator's next key.
TEST_F(ModemPages, TheSimVerdictIsQueuedAgainUntilThePageHasTakenIt) {
  ModemChannel w1(root, "/dev/stty_w1");
  open_channels(1);
  w1.reply("AT+EUICC?", reply_lines({"+EUICC: 0", "OK"}));
  ui_pass_hidden = 1;
  {
    auto page = std::async(std::launch::async, test_sim_start);
    const linecheck_test::FailKeyOnExit ends(page);
    ASSERT_TRUE(wait_for("ui_handle_button: mmitest key=114"));  // refused
    ui_pass_hidden = 0;
    ASSERT_EQ(page.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(page.get(), RL_PASS);
    EXPECT_EQ(result(ITEM_SIM), RL_PASS);
  }
  keys.key(KEY_VOLUMEUP, 1);
  EXPECT_EQ(wait_key_event(), KEY_VOLUMEUP);

  const linecheck_test::TimeScale real_time{1};  // the question's 5 s for the steps below
  w1.reply("AT+EUICC?", "");
  log.clear();
  auto page = std::async(std::launch::async, test_sim_start);
  const linecheck_test::FailKeyOnExit ends(page);
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  ASSERT_TRUE(w1.wait_command("AT+EUICC?", 2));
  {
    const std::lock_guard drawing(gr_lock());  // the worker's verdict waits to be drawn
    w1.send(reply_lines({"+EUICC: 0", "OK"}));
    ASSERT_TRUE(wait_for("sim_check_thread: get sim1, state=0"));
    keys.key(KEY_POWER, 1);
    ASSERT_TRUE(wait_for("ui_handle_button: mmitest keyP solved"));
  }
  ASSERT_EQ(page.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(page.get(), RL_FAIL);
  keys.key(KEY_VOLUMEUP, 1);
  EXPECT_EQ(wait_key_event(), KEY_VOLUMEUP);
}

TEST_F(ModemPages, WithoutChannelsTheSimTestPassesUnlessTheLteModemIsNotReady) {
  EXPECT_EQ(test_sim_start(), RL_PASS);
  EXPECT_EQ(test_sim_pretest(), RL_PASS);
  root.set_property("persist.modem.l.enable", "1");
  save_result(ITEM_SIM, RL_FAIL);
  EXPECT_EQ(test_sim_start(), RL_NA);  // only the waiting text; nothing recorded
  EXPECT_EQ(result(ITEM_SIM), RL_FAIL);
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
  EXPECT_EQ(result(ITEM_TEL), RL_PASS);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_tel_start: get ps state=5"));
}

// An answer lost on the call channel costs its own command and one wait of the next; a call the
// network ends ("NO CARRIER" and the other failures of a dial) costs none: the test still calls,
// each later command with its own answer.
TEST_F(ModemPages, ALostOrFailedAnswerCostsTheTelephoneTestOneWaitAtMost) {
  const struct {
    const char* command;
    std::string first;  // its first answer ("" lost)
    size_t time_outs;
    Commands extra;  // written besides the usual commands, after the one lost
  } cases[] = {
      {"AT+SFUN=5", "", 2, {"AT"}},
      {"AT+CREG?", "", 2, {"AT+CREG?", "AT"}},
      {"ATD112@1,#;", reply_lines({"NO CARRIER"}), 0, {}},
      {"ATD112@1,#;", reply_lines({"BUSY"}), 0, {}},
      {"ATD112@1,#;", reply_lines({"NO ANSWER"}), 0, {}},
      {"ATD112@1,#;", reply_lines({"NO DIALTONE"}), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (" " + c.first));
    ModemChannel w2(root, "/dev/stty_w2");
    const std::string registered = reply_lines({"+CREG: 2,1", "OK"});
    w2.reply("AT+CREG?", registered);
    const std::string later =
        c.command == std::string("AT+CREG?") ? registered : reply_lines({"OK"});
    w2.script(c.command,
              [first = c.first, later](int arrival) { return arrival == 0 ? first : later; });
    log.clear();
    auto test = std::async(std::launch::async, test_tel_start);
    const linecheck_test::FailKeyOnExit ends(test);
    ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
    keys.key(KEY_VOLUMEDOWN, 1);
    EXPECT_EQ(test.get(), RL_PASS);
    Commands sent = {"AT+SFUN=2", "AT+SFUN=5", "AT+TKTESTMODEM=15,10",
                     "AT+SFUN=4", "AT+CREG?",  "ATD112@1,#;",
                     "AT+SSAM=1", "ATH",       "AT"};
    const auto lost = std::find(sent.begin(), sent.end(), c.command) + 1;
    sent.insert(lost + (std::string(c.command) == "AT+SFUN=5" ? 1 : 0), c.extra.begin(),
                c.extra.end());
    EXPECT_EQ(w2.commands(), sent);
    EXPECT_EQ(htest::count_text(log.records(), "FACTORY", "tel_send_at: mmitest select time out"),
              c.time_outs);
  }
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
    EXPECT_TRUE(rows_show(2, {{CL_GREEN, "112拨打中....."},
                              {CL_GREEN, "请注意通话语音"},
                              {CL_RED, "打开协议栈失败,请稍后测试"}}));
  }
  // No call channel at all.
  EXPECT_EQ(test_tel_start(), RL_FAIL);
}

// The test mode's answer comes late, with "AT+SFUN=4" already written: it is not the protocol
// stack's answer, so only the stack's own "OK" goes on to register and call. The stack's answer
// not come in time, a lone "AT" tells a lost answer of the test mode (the "OK" paid for it was
// the stack's) from a late one of the stack (its "OK" comes before the answer to the "AT").
TEST_F(ModemPages, ALateAnswerInTheTelephoneSetUpIsNotTheNextCommands) {
  const Commands set_up = {"AT+SFUN=2", "AT+SFUN=5", "AT+TKTESTMODEM=15,10", "AT+SFUN=4"};
  const Commands call = {"AT+CREG?", "ATD112@1,#;", "AT+SSAM=1", "ATH", "AT"};
  const struct {
    const char* name;
    std::string own;  // the stack's own answer to "AT+SFUN=4" ("" none)
    std::string at;   // what a lone "AT" is answered with
    bool dials;
    Commands after_set_up;
  } cases[] = {
      {"answered after its time-out", "", reply_lines({"OK"}) + reply_lines({"OK"}), false,
       {"AT"}},
      {"never answered", "", "", false, {"AT", "AT", "AT"}},
      {"refused", reply_lines({"ERROR"}), reply_lines({"OK"}), false, {}},
      {"started", reply_lines({"OK"}), reply_lines({"OK"}), true, call},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModemChannel w2(root, "/dev/stty_w2");
    w2.reply("AT+TKTESTMODEM=15,10", "");
    w2.reply("AT+SFUN=4", reply_lines({"OK"}) + c.own);  // the test mode's OK, late, first
    w2.reply("AT+CREG?", reply_lines({"+CREG: 2,1", "OK"}));
    w2.reply("AT", c.at);
    log.clear();
    telephone_test_ends(c.dials);  // the stack's 100 s are 2 s here
    if (HasFatalFailure()) return;
    Commands sent = set_up;
    sent.insert(sent.end(), c.after_set_up.begin(), c.after_set_up.end());
    EXPECT_EQ(w2.commands(), sent);
    EXPECT_EQ(result(ITEM_TEL), c.dials ? RL_PASS : RL_FAIL);
  }
}

// The protocol stack's question is the first after a lost answer (to "AT+SFUN=5"): the test
// mode's answer was dropped for it, so the lone "AT" tells the lost answer apart. Each "AT" is
// answered late, in order, or never. Answers still to come are not the stack's: refused, the
// test fails without calling, as with a modem that answers in time; started, it calls.
TEST_F(ModemPages, ALateAnswerToTheLoneAtIsNotTheProtocolStacks) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    std::optional<milliseconds> at_late;  // none: never answered
    bool started;                         // the stack answers OK, else ERROR
    int time_scale = 50;
    int ats = 0;  // the lone "AT"s written (0: as the timing gives, one to three)
  } cases[] = {
      {"in time, refused", milliseconds(0), false, 50, 1},
      {"1.2 s late, refused", milliseconds(1200), false, 5},
      {"2.5 s late, refused", milliseconds(2500), false, 10},
      {"never, refused", std::nullopt, false, 50, 3},
      {"2.5 s late, started", milliseconds(2500), true, 10},
      {"never, started", std::nullopt, true, 50, 3},
  };
  const Commands set_up = {"AT+SFUN=2", "AT+SFUN=5", "AT+TKTESTMODEM=15,10"};
  const Commands call = {"AT+CREG?", "ATD112@1,#;", "AT+SSAM=1", "ATH", "AT"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const linecheck_test::TimeScale scale{c.time_scale};
    ModemChannel w2(root, "/dev/stty_w2");
    w2.script("AT+SFUN=5", [](int arrival) { return arrival == 0 ? "" : reply_lines({"OK"}); });
    w2.reply("AT+SFUN=4", reply_lines({c.started ? "OK" : "ERROR"}));
    w2.reply("AT+CREG?", reply_lines({"+CREG: 2,1", "OK"}));
    w2.reply("AT", c.at_late ? reply_lines({"OK"}) : "");
    w2.delay("AT", c.at_late.value_or(milliseconds(0)));
    log.clear();
    telephone_test_ends(c.started);
    if (HasFatalFailure()) return;
    const Commands sent = w2.commands();
    const auto stack = std::find(sent.begin(), sent.end(), "AT+SFUN=4");
    ASSERT_NE(stack, sent.end());
    Commands before(sent.begin(), stack);
    const auto ats = std::count(before.begin(), before.end(), "AT");
    std::erase(before, "AT");
    EXPECT_EQ(before, set_up);
    if (c.ats > 0) {
      EXPECT_EQ(ats, c.ats);
    } else {
      EXPECT_TRUE(ats >= 1 && ats <= 3) << ats;
    }
    Commands after = {"AT+SFUN=4"};
    if (c.started) after.insert(after.end(), call.begin(), call.end());
    EXPECT_EQ(Commands(stack, sent.end()), after);
    EXPECT_EQ(result(ITEM_TEL), c.started ? RL_PASS : RL_FAIL);
  }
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
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_cali_info: gsm_num = 2,0,30"));
  EXPECT_TRUE(rows_show(2, {{CL_GREEN, "GSM850 cali "}, {CL_RED, "Not cali "}, {}}));
  press_when_waiting(KEY_VOLUMEDOWN);
  press_when_waiting(KEY_VIR_NEXT_PAGE);
  press_when_waiting(KEY_VOLUMEDOWN);
  press_when_waiting(KEY_VOLUMEUP);  // not one of the page's keys
  press_when_waiting(KEY_POWER);
  EXPECT_EQ(page.get(), 0);
  EXPECT_TRUE(log.has_containing("FACTORY", "test_cali_info: the key is unexpected!"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_cali_info: exist"));
  EXPECT_EQ(htest::count_text(log.records(), "FACTORY", "test_cali_info: turn to the next page"),
            2u);
  EXPECT_EQ(htest::count_text(log.records(), "FACTORY", "test_cali_info: turn to the first page"),
            1u);
}

}  // namespace
}  // namespace linecheck
