// The tool's flow and its netlink exchange: command lookup, the driver-information request,
// the judgement of the reply and the ways an exchange can go wrong.
#include "fake_driver.h"
#include "tool_runner.h"

#include "command_table.h"
#include "nl_exchange.h"

#include "htest/emulation.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "htest/process.h"

#include <gtest/gtest.h>

#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel_test {
namespace {

constexpr const char* kCommError = "communication error\n";

// Why a test that needs generic netlink sockets skips: the emulator's limit, or this host's.
std::string no_generic_netlink() {
  // An empty answer means the emulator is not the cause, so the host is named instead.
  const std::string why = htest::emulator_lacks("generic netlink sockets");
  return why.empty() ? "no generic netlink on this host" : why;
}

// The help texts in table order, as the usage lists them.
const char* const kHelpTexts[] = {
    "lna_status", "lna_off", "lna_on", "get_reg <mac/phy0/phy1/rf> <addr_offset> [count]",
    "get_mac", "get_tx_power", "get_rate", "get_rssi", "get_rx_ok", "get_channel",
    "set_reg <mac/phy0/phy1/rf> <addr_offset> <value>", "set_mac <xx:xx:xx:xx:xx:xx>",
    "set_tx_count <NUM>", "set_tx_power <NUM>", "set_channel <NUM>", "set_rate <NUM>",
    "rfcal sin_wave", "rx_stop", "rx_start", "tx_stop", "tx_start", "stop", "start",
    "set_band <NUM>", "get_band", "set_cbw <NUM>", "get_cbw", "set_preamble <NUM>",
    "set_payload <NUM>", "get_payload", "set_pkt_len <NUM>", "get_pkt_len",
    "set_gi [0:short|1:long]", "get_gi", "set_tx_mode <NUM>", "get_tx_mode",
    "set_macfilter <NUM>", "get_macfilter", "set_wlan_cap <NUM>", "get_wlan_cap",
    "get current connected ap's info", "get mcs index in use.",
    "set auto rate flag(on or off) and index.", "get auto rate flag(on or off) and index.",
    "set auto rate pktcnt.", "get auto rate pktcnt.", "set auto rate retcnt.",
    "get auto rate retcnt.", "roam <channel> <mac_addr> <ssid>",
    "set_wmm [be|bk|vi|vo] {cwmin} {cwmax} {aifs} {txop}", "get_reconnect", "set_eng_mode <NUM>",
};

// The prefix goes before each entry as it stands, so "get_mac" becomes "rfcal get_mac" and "rfcal
// sin_wave" becomes "rfcal rfcal sin_wave".
std::string usage_text() {
  std::string text;
  for (const char* help : kHelpTexts) text += std::string("rfcal ") + help + "\n";
  return text;
}

class MainFlowTest : public htest::HandsetTest {
 protected:
  // One driver serves the whole test: queued answers and recorded requests carry over from one
  // run_tool call to the next, so a loop must use up exactly what it queues.
  FakeDriver driver;
};

TEST_F(MainFlowTest, NoCommandPrintsTheUsage) {
  // A command added to the table stops the build here until its help text is listed too.
  static_assert(std::size(kHelpTexts) == kRfcalCommandCount);
  // An empty command line and a lone interface word both leave the tool without a command.
  for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"wlan0"}}) {
    const ToolRun run = run_tool(words);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, usage_text());
  }
  EXPECT_TRUE(driver.requests().empty());
}

TEST_F(MainFlowTest, AnUnknownWordIsNamed) {
  // The message names the last word in each case. A second "wlan0" is looked up as a command
  // because just the first is skipped, and an empty word gives "[][not match]".
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"get_ratex"}, {"wlan0", "wlan0"}, {"wlan0", ""}}) {
    const ToolRun run = run_tool(words);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "[" + words.back() + "][not match]\n");
  }
  EXPECT_TRUE(driver.requests().empty());
}

TEST_F(MainFlowTest, TheInterfaceWordIsSkipped) {
  // A command takes two exchanges, so two answers are queued in that order: driver information
  // first, then the reply to the command.
  driver.answer_drv_info();
  driver.answer_rf(0x0c, 0, {54});
  const ToolRun run = run_tool({"wlan0", "get_rate"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "ret: status 0 :end\nret: 54 :end\n");
}

TEST_F(MainFlowTest, RequestsCarryTheFixedFamilyAndAttributes) {
  driver.answer_drv_info();
  driver.answer_rf(0x0c, 0, {54});
  run_tool({"get_rate"});
  // The size is asserted because the two references below would be invalid with fewer requests.
  ASSERT_EQ(driver.requests().size(), 2u);
  const SentRequest& info = driver.requests()[0];
  const SentRequest& rf = driver.requests()[1];
  for (const SentRequest* r : {&info, &rf}) {
    EXPECT_EQ(r->type, 1022);
    EXPECT_EQ(r->flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(r->version, 0);
    // This must stop the test on failure, since at() throws for a missing attribute.
    ASSERT_EQ(r->attrs.count(kRfcalAttrIfindex), 1u);
    EXPECT_EQ(r->attrs.at(kRfcalAttrIfindex).size(), 4u);
    // Together with the lookups of the index and the request, a count of two rules out further
    // attributes.
    EXPECT_EQ(r->attrs.size(), 2u);
  }
  EXPECT_EQ(info.cmd, 2);
  EXPECT_EQ(hex_text(info.attrs.at(kRfcalAttrRequest)), "FF FF FF FF");
  EXPECT_EQ(rf.cmd, 1);
  // get_rate has id 0x0C and no payload, so the two length bytes are zero and nothing follows
  // them.
  EXPECT_EQ(hex_text(rf.attrs.at(kRfcalAttrRequest)), "01 0C 00 00");
  // Both requests of one run draw on the same running sequence.
  EXPECT_EQ(rf.seq, info.seq + 1);
}

TEST_F(MainFlowTest, AShortDriverInformationEndsBeforeTheCommand) {
  struct Case {
    const char* command;
    const char* out;
    std::vector<std::string> log;
  };
  // Both commands meet the same short answer but report it differently: conn_status is dealt with
  // in the special-command step, while get_rate passes through that step and fails afterwards.
  const Case cases[] = {
      {"conn_status",
       "not connected AP\n",
       {"ZKT entry rfcal_handle_special_cmd(), cmd = conn_status",
        "ZKT leval rfcal_handle_special_cmd(), return 1",
        "ZKT levaling get_drv_info(), return -2"}},
      {"get_rate",
       "get drv info err\n",
       {"ZKT entry rfcal_handle_special_cmd(), cmd = get_rate",
        "ZKT levaling rfcal_handle_special_cmd()"}},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps the records of one command from satisfying the checks of
    // the next.
    htest::LogCapture log;
    // Five bytes are one fewer than the usual six, so the exchange itself succeeds and it is the
    // length that is refused.
    driver.answer_drv_info({1, 2, 3, 4, 5});
    // The driver keeps its requests across the loop, so the check counts from here instead of from
    // zero.
    const size_t before = driver.requests().size();
    const ToolRun run = run_tool({c.command});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(driver.requests().size(), before + 1) << "only the information request is sent";
    for (const std::string& line : c.log) EXPECT_TRUE(log.has(3, "RFCAL", line)) << line;
  }
}

TEST_F(MainFlowTest, AFailedDriverInformationExchangeEndsTheSameWay) {
  // Each answer belongs to the text at the same index in outs. The last two are refused at
  // different points: 7 bytes pass the reply handler and fail the later length check, while 33
  // bytes are already too many for the handler, which prints its own line first.
  const Script answers[] = {
      {Answer::Error, {}, -95},
      {Answer::Silence, {}, 0},
      {Answer::ReplyWithoutData, {}, 0},
      {Answer::Reply, Bytes(7, 0), 0},
      {Answer::Reply, Bytes(33, 0), 0},
  };
  const char* const outs[] = {
      "get drv info err\n",
      "get drv info err\n",
      "nl_reply_handler faild\nget drv info err\n",
      "get drv info err\n",
      "[nl_reply_handler][65][33][ERR]\nget drv info err\n",
  };
  for (size_t i = 0; i < std::size(answers); ++i) {
    // One answer is enough for each run, because the tool stops after the information request. A
    // second request would find the queue empty and get silence.
    driver.then(answers[i]);
    const ToolRun run = run_tool({"get_rate"});
    EXPECT_EQ(run.status, 0) << i;
    EXPECT_EQ(run.out, outs[i]) << i;
  }
}

TEST_F(MainFlowTest, AFailedSendIsReported) {
  driver.then({Answer::SendFails, {}, 0});
  const ToolRun run = run_tool({"get_rate"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "nl_send_recv_msg send erro\nget drv info err\n");
  // A failed send ends the exchange before the receive step is tried.
  EXPECT_EQ(driver.receive_calls(), 0);
}

TEST_F(MainFlowTest, BadRepliesAreCommunicationErrors) {
  struct Case {
    const char* name;
    Script script;
    std::string out;
  };
  // r_len shows how far each reply got. A whole reply is 8 bytes of head plus data, so {54} gives
  // 9, and 7 is one byte short of the head. 1092 data bytes make 1100, which the handler refuses,
  // leaving 65535. Where no reply was stored, r_len is still 1024 and the type and subtype read 0.
  const Case cases[] = {
      {"subtype", {Answer::Reply, rf_reply(0x0d, 0, {54}), 0},
       std::string(kCommError) + "msg->type = 2, cmd->id = 12, subtype = 13, r_len = 9\n"},
      {"type", {Answer::Reply, {3, 0x0c, 0, 0, 0, 0, 0, 0, 54}, 0},
       std::string(kCommError) + "msg->type = 3, cmd->id = 12, subtype = 12, r_len = 9\n"},
      {"short", {Answer::Reply, {2, 0x0c, 0, 0, 0, 0, 0}, 0},
       std::string(kCommError) + "msg->type = 2, cmd->id = 12, subtype = 12, r_len = 7\n"},
      {"oversized", {Answer::Reply, rf_reply(0x0c, 0, Bytes(1092, 7)), 0},
       "[nl_reply_handler][65][1100][ERR]\n" + std::string(kCommError) +
           "msg->type = 0, cmd->id = 12, subtype = 0, r_len = 65535\n"},
      {"error", {Answer::Error, {}, -22},
       std::string(kCommError) + "msg->type = 0, cmd->id = 12, subtype = 0, r_len = 1024\n"},
      {"silence", {Answer::Silence, {}, 0},
       std::string(kCommError) + "msg->type = 0, cmd->id = 12, subtype = 0, r_len = 1024\n"},
      // A good reply followed by an oversized one: the length word no longer tells how much
      // of the buffer is the reply, so nothing of it is printed.
      {"oversized after good",
       {Answer::TwoReplies, rf_reply(0x0c, 0, {54}), 0, rf_reply(0x0c, 0, Bytes(1092, 1))},
       "[nl_reply_handler][65][1100][ERR]\n" + std::string(kCommError) +
           "msg->type = 2, cmd->id = 12, subtype = 12, r_len = 65535\n"},
      {"no data", {Answer::ReplyWithoutData, {}, 0},
       "nl_reply_handler faild\n" + std::string(kCommError) +
           "msg->type = 0, cmd->id = 12, subtype = 0, r_len = 1024\n"},
  };
  for (const Case& c : cases) {
    // The information exchange must succeed in each round, otherwise the bad reply would never be
    // reached.
    driver.answer_drv_info();
    driver.then(c.script);
    const ToolRun run = run_tool({"get_rate"});
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
  }
}

TEST_F(MainFlowTest, TheChipThatDoesNotImplementACommandSaysSo) {
  driver.answer_drv_info();
  // The status -100 alone selects the message. The twelve data bytes are well formed, so they
  // cannot be the reason that nothing of them is printed.
  driver.answer_rf(0x1d, -100, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
  // With the directory in place, a missing log file shows that the printer did not run, not that
  // it had nowhere to write.
  root.make_dir("/productinfo");
  const ToolRun run = run_tool({"get_rx_ok"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "korrin not realize\n");
  EXPECT_FALSE(root.exists("/productinfo/ostrel_exec_data.log")) << "the printer is not called";
}

TEST_F(MainFlowTest, OtherStatusesArePrintedBeforeTheData) {
  driver.answer_drv_info();
  // Unlike -100, a status of -5 does not hold back the data.
  driver.answer_rf(0x0c, -5, {54});
  EXPECT_EQ(run_tool({"get_rate"}).out, "ret: status -5 :end\nret: 54 :end\n");
}

TEST_F(MainFlowTest, MultipartAndUnacknowledgedRepliesAreAccepted) {
  // The six information bytes are unusual on purpose: start sends them back as its payload, so
  // they can be recognised in the second request below.
  driver.then({Answer::ReplyMultipart, {9, 8, 7, 6, 5, 4}, 0});
  driver.answer_rf(0x00, 0, {}, Answer::ReplyMultipart);
  EXPECT_EQ(run_tool({"start"}).out, "ret: status 0 :end\n");
  ASSERT_EQ(driver.requests().size(), 2u);
  // The head 01 00 06 00 carries id 0 and length 6, followed by the information bytes in the order
  // received.
  EXPECT_EQ(hex_text(driver.requests()[1].attrs.at(kRfcalAttrRequest)),
            "01 00 06 00 09 08 07 06 05 04");

  // A reply without its acknowledgement: the loop waits for more, finds nothing, and the
  // reply that did come is still judged.
  driver.answer_drv_info();
  driver.answer_rf(0x0c, 0, {54}, Answer::ReplyWithoutAck);
  EXPECT_EQ(run_tool({"get_rate"}).out, "ret: status 0 :end\nret: 54 :end\n");
}

TEST_F(MainFlowTest, ADriverThatNeverEndsTheExchangeIsCutOffAtTheTimeLimit) {
  // The limit is shared by the whole process. It is shortened so that the flood ends quickly, and
  // set back before the checks so that later tests run with 5000 ms again.
  rfcal_nl_set_reply_timeout_ms(50);
  htest::LogCapture log;
  driver.answer_drv_info();
  driver.then({Answer::Flood, rf_reply(0x0c, 0, {54}), 0});
  const ToolRun run = run_tool({"get_rate"});
  rfcal_nl_set_reply_timeout_ms(5000);
  // The flooded reply is valid, so it is still judged and printed after the cut-off, and the log
  // record is what tells of the missing end.
  EXPECT_EQ(run.out, "ret: status 0 :end\nret: 54 :end\n");
  // The information answer queues two datagrams, a reply and its acknowledgement. More than three
  // receives therefore means that the flood was read at least twice.
  EXPECT_GT(driver.receive_calls(), 3);
  EXPECT_TRUE(
      log.has(3, "RFCAL", "nl_send_recv_msg(), the driver did not end the exchange in time"));
}

TEST_F(MainFlowTest, ASecondReplyAfterAnOversizedOneIsNotCopiedPastTheBuffer) {
  driver.answer_drv_info();
  // The replies are 1100 and 2000 bytes long. Refusing the first sets the length word to 65535,
  // and a second check against that word would find that 2000 fits. Both must be refused, and the
  // zero type and subtype show that neither was copied.
  driver.then({Answer::TwoReplies, rf_reply(0x0c, 0, Bytes(1092, 1)), 0,
               rf_reply(0x0c, 0, Bytes(1992, 2))});
  const ToolRun run = run_tool({"get_rate"});
  EXPECT_EQ(run.out, "[nl_reply_handler][65][1100][ERR]\n[nl_reply_handler][65][2000][ERR]\n" +
                         std::string(kCommError) +
                         "msg->type = 0, cmd->id = 12, subtype = 0, r_len = 65535\n");
}

TEST_F(MainFlowTest, AReplyOutsideAnExchangeIsIgnored) {
  // The handler is called directly here, not through run_tool, so the test needs its own capture.
  OutputCapture out;
  nl_msg* msg = nlmsg_alloc();
  ASSERT_NE(genlmsg_put(msg, 0, 0, kRfcalFamilyId, 0, 0, 1, 0), nullptr);
  // The message carries a proper reply attribute, which leaves the null argument as the one thing
  // the handler can object to.
  ASSERT_EQ(nla_put(msg, kRfcalAttrReply, 3, "abc"), 0);
  EXPECT_EQ(nl_reply_handler(msg, nullptr), NL_SKIP);
  nlmsg_free(msg);
  EXPECT_EQ(out.text(), "[nl_reply_handler][56][ERR]\n");
}

// The socket's own receive step with a driver that never answers: the exchange ends at the
// time limit instead of waiting for ever.
TEST(SilentDriver, TheRealReceiveGivesUpAtTheTimeLimit) {
  htest::HandsetRoot root;
  RfcalNlTestHooks hooks;
  // Returning the message length is how a successful send looks to the caller. The recv hook stays
  // unset, so the socket's own receive runs and waits for an answer that never comes.
  hooks.send = [](nl_sock*, nl_msg* msg) { return static_cast<int>(nlmsg_hdr(msg)->nlmsg_len); };
  rfcal_nl_set_test_hooks(hooks);
  rfcal_nl_set_reply_timeout_ms(50);
  htest::LogCapture log;
  const ToolRun run = run_tool({"get_rate"});
  // Hooks and limit are reset before the skip below, because GTEST_SKIP returns from the test at
  // once and would leave them in force for the tests that follow.
  rfcal_nl_set_test_hooks({});
  rfcal_nl_set_reply_timeout_ms(5000);
  // A status of 255 here means that the socket could not be set up, so there was no receive to
  // time.
  if (run.status == 255) GTEST_SKIP() << no_generic_netlink();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "get drv info err\n");
  EXPECT_TRUE(log.has_containing("RFCAL", "nl_send_recv_msg(), "));
}

// The program as shipped, against this host's kernel: there is no Wi-Fi driver family here.
class ProgramTest : public htest::HandsetTest {
 protected:
  static bool generic_netlink_available() {
    // Opening the socket is the whole probe; whether a Wi-Fi family is registered plays no part in
    // it.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (fd < 0) return false;
    close(fd);
    return true;
  }
};

TEST_F(ProgramTest, WithoutTheDriverFamilyTheInformationRequestFails) {
  if (!generic_netlink_available()) GTEST_SKIP() << no_generic_netlink();
  struct Case {
    const char* command;
    const char* out;
  };
  // set_rate is given without its number and still ends like get_rate: the information request
  // comes first, and its failure ends the run before the argument counts.
  for (const Case& c : {Case{"get_rate", "get drv info err\n"},
                        Case{"conn_status", "not connected AP\n"},
                        Case{"set_rate", "get drv info err\n"}}) {
    // The program runs as its own process, where the hooks of the fake driver do not exist and
    // requests go to the real kernel.
    const htest::ProcessResult result = htest::run_program(OSTREL_PROGRAM, {"wlan0", c.command});
    EXPECT_EQ(result.exit_code, 0) << c.command;
    EXPECT_EQ(result.out, c.out) << c.command;
  }
  // An in-process log capture cannot see another process, so the records are read from the log
  // file.
  const auto log = htest::read_log_file(root.log_path());
  EXPECT_TRUE(
      htest::has_record(log, 3, "RFCAL", "ZKT entry rfcal_handle_special_cmd(), cmd = get_rate"));
}

TEST_F(ProgramTest, UsageAndUnknownWordsEndWith255) {
  htest::ProcessResult result = htest::run_program(OSTREL_PROGRAM, {});
  EXPECT_EQ(result.exit_code, 255);
  EXPECT_EQ(result.out, usage_text());
  result = htest::run_program(OSTREL_PROGRAM, {"wlan0", "nothing"});
  EXPECT_EQ(result.exit_code, 255);
  EXPECT_EQ(result.out, "[nothing][not match]\n");
}

TEST_F(ProgramTest, ASocketThatCannotBeSetUpEndsWith255) {
  // The preloaded library makes socket() fail for netlink. AddressSanitizer expects its runtime to
  // come first among the loaded libraries and would stop the program over the preload, so that
  // check is turned off.
  const htest::ProcessResult result = htest::run_program(
      OSTREL_PROGRAM, {"get_rate"},
      {std::string("LD_PRELOAD=") + OSTREL_NO_NETLINK, "ASAN_OPTIONS=verify_asan_link_order=0"});
  EXPECT_EQ(result.exit_code, 255) << result.err;
  EXPECT_EQ(result.out, "Failed to connect to generic netlink. drv not insmod\n");
}

}  // namespace
}  // namespace ostrel_test
