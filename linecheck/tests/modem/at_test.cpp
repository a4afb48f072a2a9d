#include "modem/at.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "fake_modem.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "htest/process.h"
#include "platform/clock.h"
#include "platform/handset_root.h"

namespace linecheck {
namespace {

using linecheck_test::ModemChannel;
using linecheck_test::reply_lines;

class AtChannel : public htest::HandsetTest {
 protected:
  void use_time_scale(const char* n) {
    setenv("HANDSET_TIME_SCALE", n, 1);
    platform::restart_program_clock();
  }
  void TearDown() override {
    modem_fds[0] = modem_fds[1] = -1;
    for (const int fd : opened_) at_channel_forget(fd);  // what they held and owed
    unsetenv("HANDSET_TIME_SCALE");
    platform::restart_program_clock();
  }
  base::unique_fd open_node(const std::string& node) {
    base::unique_fd fd(platform::device_open(root.path(node).c_str(), O_RDWR));
    opened_.push_back(fd.get());
    return fd;
  }
  static int64_t program_ms() {
    timespec t{};
    platform::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
  }
  htest::LogCapture log;

 private:
  std::vector<int> opened_;
};

TEST_F(AtChannel, RepliesEndAtAFinalResultLine) {
  ModemChannel modem(root, "/dev/stty_w1");
  base::unique_fd fd = open_node("/dev/stty_w1");
  ASSERT_TRUE(fd.valid());
  const struct {
    const char* command;
    std::string reply;
    int result;
    std::string stored;
  } cases[] = {
      {"AT+CGMR", reply_lines({"+CGMR: BOOK-1", "OK"}), 13, "+CGMR: BOOK-1"},
      {"AT+TWO", reply_lines({"first", "", "second", "OK"}), 11, "firstsecond"},
      {"AT+FAIL", reply_lines({"some text", "ERROR"}), -1, "some text"},
      {"AT+CME", reply_lines({"+CME ERROR: 10"}), -1, ""},
      {"AT+CMS", reply_lines({"+CMS ERROR: 500"}), -1, ""},
      {"AT+BLANKS", reply_lines({"  OK "}), 0, ""},
      {"ATD112;", reply_lines({"NO CARRIER"}), -1, ""},
      {"ATD113;", reply_lines({"BUSY"}), -1, ""},
      {"ATD114;", reply_lines({"+CLCC: 1", " NO ANSWER"}), -1, "+CLCC: 1"},
      {"ATD115;", reply_lines({"NO DIALTONE"}), -1, ""},
      {"AT+CPAS", reply_lines({"+CPAS: BUSY", "NO CARRIER x", "OK"}), 23,
       "+CPAS: BUSYNO CARRIER x"},
  };
  for (const auto& c : cases) {
    modem.reply(c.command, c.reply);
    char reply[64] = "unchanged";
    EXPECT_EQ(modem_send_at(fd.get(), c.command, reply, sizeof reply, 0), c.result) << c.command;
    EXPECT_EQ(std::string(reply), c.stored) << c.command;
  }
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "modem_send_at: [fd:" + std::to_string(fd.get()) + "] >>>> at_cmd: AT+CGMR"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "modem_send_at: mmitest AT+CGMR [fd:" + std::to_string(fd.get()) +
                          "] <<<< at_rsp: +CGMR: BOOK-1"));
  EXPECT_EQ(modem.commands().front(), "AT+CGMR");
}

TEST_F(AtChannel, AReplyThatStopsMidwayFailsAfterTheTimeOut) {
  use_time_scale("20");
  ModemChannel modem(root, "/dev/stty_w1");
  base::unique_fd fd = open_node("/dev/stty_w1");
  modem.reply("AT+CGMR", "\r\n+CGMR: part one\r\n+CGMR: part");
  modem.reply("AT+NOTHING", "");
  for (const char* command : {"AT+CGMR", "AT+NOTHING"}) {
    char reply[64];
    const int64_t start = program_ms();
    EXPECT_EQ(tel_send_at(fd.get(), command, reply, sizeof reply, 5), -1);
    EXPECT_GE(program_ms() - start, 5000);
    EXPECT_LT(program_ms() - start, 5000 + 20 * 1000);
  }
  // The unfinished line of the reply that timed out was dropped before the next command.
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY",
              "tel_send_at: [fd:" + std::to_string(fd.get()) + "] drop stale at_rsp: +CGMR: part"));
  // The modem's prompt alone is a line (on a channel that owes no reply: this one owes the two
  // that never came).
  ModemChannel other(root, "/dev/stty_w4");
  base::unique_fd other_fd = open_node("/dev/stty_w4");
  other.reply("AT+CMGS=1", "\r\n> ");
  char reply[32];
  EXPECT_EQ(modem_send_at(other_fd.get(), "AT+CMGS=1", reply, sizeof reply, 0), -1);
  EXPECT_STREQ(reply, "> ");
  EXPECT_EQ(htest::count_text(log.records(), "FACTORY", "tel_send_at: mmitest select time out"),
            2u);
  size_t replies = 0;
  for (const auto& r : log.records()) replies += r.text.find("<<<< at_rsp") != std::string::npos;
  EXPECT_EQ(replies, 2u);  // only complete lines, and the prompt
}

TEST_F(AtChannel, AReplyThatComesAfterItsCommandTimedOutIsNotTheNextOnesReply) {
  use_time_scale("20");
  ModemChannel modem(root, "/dev/stty_w1");
  base::unique_fd fd = open_node("/dev/stty_w1");
  modem.script("AT+EUICC?", [](int arrival) {
    return arrival == 0 ? "" : reply_lines({"+EUICC: 0", "OK"});
  });
  char reply[64];
  EXPECT_EQ(modem_send_at(fd.get(), "AT+EUICC?", reply, sizeof reply, 0), -1);  // no reply in 5 s
  modem.send(reply_lines({"+EUICC: 1", "OK"}));  // the late reply
  ASSERT_TRUE(htest::eventually([&] { return modem.unread() > 0; }));
  EXPECT_EQ(modem_send_at(fd.get(), "AT+EUICC?", reply, sizeof reply, 0), 9);
  EXPECT_STREQ(reply, "+EUICC: 0");
  modem.reply("AT+CGMR", reply_lines({"+CGMR: 1.0", "OK"}));
  EXPECT_EQ(modem_send_at(fd.get(), "AT+CGMR", reply, sizeof reply, 0), 10);
  EXPECT_STREQ(reply, "+CGMR: 1.0");
  const std::string dropped =
      "modem_send_at: [fd:" + std::to_string(fd.get()) + "] drop stale at_rsp: ";
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", dropped + "+EUICC: 1"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", dropped + "OK"));
}

// A command left without its final result is owed by its channel: the modem answers in order, so
// the next final result and the lines before it are that command's, however late they come,
// also when they arrive after the next command has been written. A command that paid for it and
// then runs out of time writes a lone "AT": the modem's answer alone means the reply owed was lost
// and the one paid was the command's own; the command's own reply before it means it came late.
struct OwedStep {
  const char* command;
  std::string waiting;  // sent before the command is written (read by then or not)
  std::string wire;     // sent when the command arrives
  int result;
  std::string stored;
  int room = 64;
};

struct OwedCase {
  const char* name;
  std::vector<OwedStep> steps;
  int ats = 0;                           // the lone "AT"s the modem sees (-1: as timing gives)
  std::string at = reply_lines({"OK"});  // sent for each
  std::chrono::milliseconds at_late{0};  // how long after each arrives (in order)
  int time_scale = 20;
};

// A reply lost, the next command's reply dropped for it, and every "AT" answered this late: that
// command takes its reply, and no answer to an "AT" is the next command's, which fails as its
// modem says.
OwedCase an_at_answered_late(const char* name, std::chrono::milliseconds late, int time_scale) {
  return {name,
          {{"AT+A", "", "", -1, ""},
           {"AT+B", "", reply_lines({"+B: 2", "OK"}), 5, "+B: 2"},
           {"AT+C", "", reply_lines({"ERROR"}), -1, ""},
           {"AT+D", "", reply_lines({"+D: 4", "OK"}), 5, "+D: 4"}},
          -1,
          reply_lines({"OK"}),
          late,
          time_scale};
}

const OwedCase kOwedCases[] = {
    {"a late reply after the next command is written",
     {{"AT+EUICC?", "", "", -1, ""},
      {"AT+EUICC?", "", reply_lines({"+EUICC: 0", "OK"}) + reply_lines({"+EUICC: 1", "OK"}), 9,
       "+EUICC: 1"}}},
    // The next command's own OK comes after its time-out, before the answer to the "AT".
    {"a late OK is not the next command's answer",
     {{"AT+TKTESTMODEM=15,10", "", "", -1, ""}, {"AT+SFUN=4", "", reply_lines({"OK"}), -1, ""}},
     1,
     reply_lines({"OK"}) + reply_lines({"OK"})},
    {"a late ERROR is not the next command's failure",
     {{"AT+A", "", "", -1, ""}, {"AT+B", "", reply_lines({"ERROR", "OK"}), 0, ""}}},
    {"two commands owed",
     {{"AT+A", "", "", -1, ""},
      {"AT+B", "", reply_lines({"+A: 1"}), -1, ""},
      {"AT+C", "", reply_lines({"OK", "+B: 2", "+CME ERROR: 10", "+C: 3", "OK"}), 5, "+C: 3"}}},
    {"the end of a reply too long for its room",
     {{"AT+LONG", "", reply_lines({"0123456789", "abcdef"}), -1, "0123456789", 16},
      {"AT+CGMR", "", reply_lines({"OK", "+CGMR: 1", "OK"}), 8, "+CGMR: 1"}}},
    {"a late final result split around the next command's write",
     {{"AT+A", "", "", -1, ""},
      {"AT+B", "\r\n+A: 1\r\nO", "K\r\n" + reply_lines({"+B: 2", "OK"}), 5, "+B: 2"}}},
    // Begun before the next command was written, the late final result is not that command's,
    // whose own reply is lost here: the command after it pays for that.
    {"a late final result split around the next command's write, its own reply lost",
     {{"AT+A", "", "", -1, ""},
      {"AT+B", "\r\n+A: 1\r\nO", "K\r\n", -1, ""},
      {"AT+C", "", reply_lines({"+C: 3", "OK"}), 5, "+C: 3"}},
     1},
    {"a late reply waiting before the next command",
     {{"AT+A", "", "", -1, ""},
      {"AT+B", reply_lines({"+A: 1", "OK"}), reply_lines({"+B: 2", "OK"}), 5, "+B: 2"}}},
    // A reply that never comes costs its own command and one wait of the next, whose own reply
    // it is then; every later command has its own at once.
    {"a reply that never comes",
     {{"AT+A", "", "", -1, ""},
      {"AT+B", "", reply_lines({"+B: 2", "OK"}), 5, "+B: 2"},
      {"AT+C", "", reply_lines({"+C: 3", "OK"}), 5, "+C: 3"}},
     1},
    {"a lost OK",
     {{"AT+TKTESTMODEM=15,10", "", "", -1, ""},
      {"AT+SFUN=4", "", reply_lines({"OK"}), 0, ""},
      {"AT+CREG?", "", reply_lines({"+CREG: 2,1", "OK"}), 10, "+CREG: 2,1"}},
     1},
    {"a lost reply and a failure",
     {{"AT+A", "", "", -1, ""},
      {"AT+B", "", reply_lines({"+CME ERROR: 10"}), -1, ""},
      {"AT+C", "", reply_lines({"OK"}), 0, ""}},
     1},
    {"two replies lost",
     {{"AT+A", "", "", -1, ""},
      {"AT+B", "", "", -1, ""},
      {"AT+C", "", reply_lines({"+C: 3", "OK"}), 5, "+C: 3"},
      {"AT+D", "", reply_lines({"+D: 4", "OK"}), 5, "+D: 4"}},
     1},
    {"an unsolicited line after the reply dropped for a lost one",
     {{"AT+A", "", "", -1, ""},
      {"AT+B", "", reply_lines({"+B: 2", "OK", "RING"}), 5, "+B: 2"},
      {"AT+C", "", reply_lines({"+C: 3", "OK"}), 5, "+C: 3"}},
     1},
    {"a reply sent twice",
     {{"AT+A", "", reply_lines({"+A: 1", "OK", "+A: 1", "OK"}), 5, "+A: 1"},
      {"AT+B", "", reply_lines({"+B: 2", "OK"}), 5, "+B: 2"}}},
    // A modem that does not answer the "AT" either leaves it owed with the command.
    {"no answer after a lost reply",
     {{"AT+A", "", "", -1, ""}, {"AT+B", "", reply_lines({"+B: 2", "OK"}), -1, ""}},
     3,
     ""},
    // Each "AT" is awaited 5 s from its writing, however late its answer comes within them.
    an_at_answered_late("an \"AT\" answered 1.2 s late", std::chrono::milliseconds(1200), 5),
    an_at_answered_late("an \"AT\" answered 2.5 s late", std::chrono::milliseconds(2500), 10),
    an_at_answered_late("an \"AT\" answered 3.5 s late", std::chrono::milliseconds(3500), 10),
    // A modem that never answers "AT" costs the command that first meets it, no later one.
    {"a modem that never answers \"AT\"",
     {{"AT+A", "", "", -1, ""},
      {"AT+B", "", reply_lines({"+B: 2", "OK"}), -1, ""},
      {"AT+C", "", reply_lines({"+C: 3", "OK"}), 5, "+C: 3"},
      {"AT+D", "", reply_lines({"ERROR"}), -1, ""},
      {"AT+E", "", reply_lines({"+E: 5", "OK"}), 5, "+E: 5"}},
     3,
     ""},
    // A late reply and then a lost one are, byte for byte, a lost reply and then one in time:
    // taken as the second.
    {"a late reply and then a lost one",
     {{"AT+A", "", "", -1, ""},
      {"AT+B", "", reply_lines({"+A: 1", "OK"}), 5, "+A: 1"},
      {"AT+C", "", reply_lines({"+C: 3", "OK"}), 5, "+C: 3"}},
     1},
};

TEST_F(AtChannel, RepliesOwedByAChannelAreNeverAnotherCommandsReply) {
  for (const OwedCase& c : kOwedCases) {
    SCOPED_TRACE(c.name);
    use_time_scale(std::to_string(c.time_scale).c_str());
    ModemChannel modem(root, "/dev/stty_w1");
    base::unique_fd fd = open_node("/dev/stty_w1");
    std::map<std::string, std::vector<std::string>> wires;
    for (const OwedStep& step : c.steps) wires[step.command].push_back(step.wire);
    for (const auto& [command, sent] : wires) {
      modem.script(command, [sent](int arrival) {
        return arrival < static_cast<int>(sent.size()) ? sent[static_cast<size_t>(arrival)] : "";
      });
    }
    modem.reply("AT", c.at);
    modem.delay("AT", c.at_late);
    for (const OwedStep& step : c.steps) {
      if (!step.waiting.empty()) {
        modem.send(step.waiting);
        ASSERT_TRUE(htest::eventually([&] { return modem.unread() > 0; }));
      }
      std::vector<char> reply(static_cast<size_t>(step.room));
      EXPECT_EQ(modem_send_at(fd.get(), step.command, reply.data(), step.room, 0), step.result)
          << step.command;
      EXPECT_EQ(std::string(reply.data()), step.stored) << step.command;
    }
    const std::vector<std::string> sent = modem.commands();
    if (c.ats >= 0) {
      EXPECT_EQ(std::count(sent.begin(), sent.end(), "AT"), c.ats);
    }
    at_channel_forget(fd.get());
  }
  // What was dropped is logged as such.
  EXPECT_TRUE(log.has_containing("FACTORY", "] drop stale at_rsp: +EUICC: 0"));
  EXPECT_TRUE(log.has_containing("FACTORY", "] drop stale at_rsp: +CME ERROR: 10"));
}

// A late reply paid for by the next command, whose own reply then comes just after its time-out:
// that reply, not the late one, is the command's, however late the answer to the "AT" follows it.
TEST_F(AtChannel, AnOwnReplyAfterTheTimeOutIsToldFromALateAnswerToTheAt) {
  use_time_scale("5");
  for (const auto at_late : {std::chrono::milliseconds(0), std::chrono::milliseconds(2500)}) {
    SCOPED_TRACE(at_late.count());
    ModemChannel modem(root, "/dev/stty_w1");
    base::unique_fd fd = open_node("/dev/stty_w1");
    modem.reply("AT+A", "");
    modem.reply("AT+B", reply_lines({"+A: 1", "OK"}));
    modem.reply("AT+C", reply_lines({"+C: 3", "OK"}));
    modem.delay("AT", at_late);
    std::thread own([&modem] {
      if (modem.wait_command("AT+B")) {
        std::this_thread::sleep_for(platform::real_duration(std::chrono::milliseconds(5500)));
        modem.send(reply_lines({"+B: 2", "OK"}));
      }
    });
    char reply[64];
    EXPECT_EQ(modem_send_at(fd.get(), "AT+A", reply, sizeof reply, 0), -1);
    EXPECT_EQ(modem_send_at(fd.get(), "AT+B", reply, sizeof reply, 0), -1);
    EXPECT_STREQ(reply, "");
    own.join();
    EXPECT_EQ(modem_send_at(fd.get(), "AT+C", reply, sizeof reply, 0), 5);
    EXPECT_STREQ(reply, "+C: 3");
    EXPECT_TRUE(log.has_containing("FACTORY", "AT+B answered after its time-out"));
    at_channel_forget(fd.get());
    log.clear();
  }
}

TEST_F(AtChannel, LinesAfterTheResultAreDroppedBeforeTheirChannelsNextCommand) {
  ModemChannel w1(root, "/dev/stty_w1");
  ModemChannel w4(root, "/dev/stty_w4");
  base::unique_fd fd1 = open_node("/dev/stty_w1");
  base::unique_fd fd4 = open_node("/dev/stty_w4");
  w1.reply("AT+CREG?", reply_lines({"+CREG: 2,1", "OK", "+CREG: 2,5"}));
  char reply[64];
  ASSERT_EQ(modem_send_at(fd1.get(), "AT+CREG?", reply, sizeof reply, 0), 10);
  EXPECT_STREQ(reply, "+CREG: 2,1");
  ASSERT_TRUE(htest::eventually([&] { return w1.unread() == 0; }));  // all read at once
  EXPECT_EQ(modem_send_at(fd4.get(), "AT", reply, sizeof reply, 0), 0);
  EXPECT_STREQ(reply, "");
  EXPECT_FALSE(log.has_containing("FACTORY", "drop stale"));  // the other channel kept it
  EXPECT_EQ(modem_send_at(fd1.get(), "AT", reply, sizeof reply, 0), 0);
  EXPECT_STREQ(reply, "");
  EXPECT_TRUE(log.has(
      htest::kDebug, "FACTORY",
      "modem_send_at: [fd:" + std::to_string(fd1.get()) + "] drop stale at_rsp: +CREG: 2,5"));
  // A channel forgotten before its close starts afresh.
  w1.reply("AT+X", reply_lines({"OK", "left over"}));
  EXPECT_EQ(modem_send_at(fd1.get(), "AT+X", reply, sizeof reply, 0), 0);
  ASSERT_TRUE(htest::eventually([&] { return w1.unread() == 0; }));
  at_channel_forget(fd1.get());
  EXPECT_EQ(modem_send_at(fd1.get(), "AT", reply, sizeof reply, 0), 0);
  EXPECT_STREQ(reply, "");
}

TEST_F(AtChannel, ARepliesLongerThanItsBufferFails) {
  ModemChannel modem(root, "/dev/stty_w1");
  base::unique_fd fd = open_node("/dev/stty_w1");
  modem.reply("AT+LONG", reply_lines({"0123456789", "abcdef", "OK"}));
  char reply[16];
  EXPECT_EQ(modem_send_at(fd.get(), "AT+LONG", reply, sizeof reply, 0), -1);
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "modem_send_at: mmitest  recv too many word, (16) > (16)"));
  EXPECT_STREQ(reply, "0123456789");
}

TEST_F(AtChannel, TheDefaultChannelAndMissingOnes) {
  ModemChannel modem(root, "/dev/stty_w1");
  base::unique_fd fd = open_node("/dev/stty_w1");
  EXPECT_EQ(modem_send_at(-1, "AT", nullptr, 0, 0), -1);  // no channel open
  EXPECT_TRUE(log.has_containing("FACTORY", "modem_send_at: mmitest write err, ret=-1, cmd_len=3"));
  EXPECT_EQ(tel_send_at(fd.get(), nullptr, nullptr, 0, 0), -1);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "tel_send_at: error param"));
  modem_fds[0] = fd.get();
  EXPECT_EQ(modem_send_at(-1, "AT", nullptr, 0, 0), 0);
  EXPECT_EQ(tel_send_at(-1, "AT", nullptr, 0, 0), -1);  // no default for the caller's channel
  EXPECT_EQ(modem.commands(), std::vector<std::string>{"AT"});
}

TEST(AtTokenizer, TokensNumbersAndSkips) {
  char text[] = "+CREG: 2,\"5\", 8,x\nnext:7";
  char* p = text;
  ASSERT_EQ(at_skip_to_colon(&p), 0);
  int value = -1;
  EXPECT_EQ(at_next_int(&p, &value), 0);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(at_next_int(&p, &value), 0);  // quoted
  EXPECT_EQ(value, 5);
  EXPECT_EQ(at_next_int(&p, &value), 0);
  EXPECT_EQ(value, 8);
  EXPECT_EQ(at_next_int(&p, &value), -1);  // "x\nnext:7": no digit, stored all the same
  EXPECT_EQ(value, 0);
  EXPECT_EQ(at_next_token(&p), nullptr);
  EXPECT_EQ(at_skip_to_colon(&p), -1);

  char quoted[] = "\"a,b\" , c";
  p = quoted;
  EXPECT_STREQ(at_next_token(&p), "a,b");
  EXPECT_STREQ(at_next_token(&p), "c");
  EXPECT_EQ(at_next_token(&p), nullptr);

  char lines[] = "one\ntwo";
  p = lines;
  EXPECT_EQ(at_skip_to_newline(&p), 0);
  EXPECT_STREQ(p, "two");
  EXPECT_EQ(at_skip_to_newline(&p), -1);
  char* none = nullptr;
  EXPECT_EQ(at_skip_to_colon(&none), -1);
  EXPECT_EQ(at_next_int(&none, &value), -1);
}

}  // namespace
}  // namespace linecheck
