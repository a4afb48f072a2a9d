// Every row of the command table through the whole flow: the request bytes the driver receives,
// the lines the reply prints, and the result file.
#include "fake_driver.h"
#include "tool_runner.h"

#include "command_table.h"
#include "nl_exchange.h"

#include "htest/handset_root.h"
#include "htest/log_capture.h"

#include <gtest/gtest.h>

namespace ostrel_test {
namespace {

constexpr const char* kResultFile = "/productinfo/ostrel_exec_data.log";
constexpr const char* kStatusLine = "ret: status 0 :end\n";

// One run of the tool, described from both ends: what the user types and the driver answers, and
// what must then be seen on the wire, on standard output and in the result file. The table below
// initialises the members by position, so their order matters.
struct CommandCase {
  // Conversion differs by command. Register offsets are hexadecimal without needing a prefix, so
  // "1000" goes out as 00 10 00 00, while "70000" for set_tx_count is decimal and goes out as 70
  // 11 01 00. One-byte and two-byte values keep just their low bytes: set_rate 300 is 0x12c and
  // sends 2c, and set_pkt_len 70000 sends 70 11.
  std::vector<std::string> words;  // the command word and its arguments
  // The bytes are type 1, the command id, the payload length as a little-endian 16-bit value, then
  // the payload. In "01 22 09 00 01 00 10 00 00 01 00 00 00" the id is 0x22 and 9 bytes follow:
  // bank 1 for phy0, offset 0x1000 and count 1, the count used when none is given.
  const char* request;             // attribute 2 as the driver receives it; "" when refused
  // An empty string is a reply with a header and no data. Multi-byte values are little-endian, so
  // "dc 05" prints as 1500. Signedness depends on the printer: c4 for get_rssi prints as 196,
  // while ff ff ff ff for get_rx_ok prints as -1.
  const char* reply;               // the reply data after the 8-byte reply header
  // For a refused command this is the help line alone, because the status line is printed after a
  // valid reply. The set_wmm rows show the reverse order for encoder output: its "show para" lines
  // come before the status line, as the encoder runs before the request is sent.
  std::string out;                 // everything printed
  // The file text need not equal the printed text. get_rssi prints "ret: 196:end" but stores "rssi
  // is : 196" without a newline, and get_reconnect stores its value while printing nothing beyond
  // the status line.
  const char* file = nullptr;      // the result file afterwards; nullptr: not written
};

// Lets googletest show a failing case by its command words instead of a dump of the struct's
// bytes.
std::ostream& operator<<(std::ostream& os, const CommandCase& c) {
  for (const std::string& w : c.words) os << w << ' ';
  return os;
}

// Expected output of an accepted command with status 0: the status line from run_command, then
// whatever the printer adds.
std::string ok(const std::string& printed = "") { return kStatusLine + printed; }

// Some rows pin lenient parsing. get_reg counts 9 and -1 both become 5, an unreadable or empty
// count becomes 1, and 0 stays 0. "rfx" is taken as rf. set_mac accepts a 0x prefix, a leading
// space, trailing letters and a seventh part, but refuses an empty part or one above ff. set_ar
// sends index 0 when the flag is 0, whatever index was typed, and takes flag 257 as its low byte,
// 1. The get_reg printer follows the data length, not the requested count, and breaks the line
// after four values.
const CommandCase kCases[] = {
    {{"lna_status"}, "01 27 00 00", "05", ok("ret: 5 :end\n"), "ret: 5 :end\n"},
    {{"lna_off"}, "01 26 00 00", "", ok()},
    {{"lna_on"}, "01 25 00 00", "", ok()},
    {{"get_reg", "phy0", "1000"},
     "01 22 09 00 01 00 10 00 00 01 00 00 00",
     "78 56 34 12",
     ok("reg values is :0x12345678\t\n"),
     "reg values is :0x12345678\t\n"},
    {{"get_mac"}, "01 03 00 00", "00 0a f5 12 34 56", ok("ret: mac: 00:0a:f5:12:34:56 :end\n")},
    {{"get_tx_power"}, "01 1b 00 00", "11 00", ok("ret:17:end\n")},
    {{"get_rate"}, "01 0c 00 00", "36", ok("ret: 54 :end\n")},
    {{"get_rssi"}, "01 08 00 00", "c4", ok("ret: 196:end\n"), "rssi is : 196"},
    {{"get_rx_ok"},
     "01 1d 00 00",
     "01 00 00 00 02 00 00 00 ff ff ff ff",
     ok("ret: reg value: rx_end_count=1 rx_err_end_count=2 fcs_fail_count=-1 :end\n"),
     "ret: reg value: rx_end_count=1 rx_err_end_count=2 fcs_fail_count=-1 :end\n"},
    {{"get_channel"}, "01 07 00 00", "06", ok("ret: primary_channel:6,center_channel:6 :end\n")},
    {{"set_reg", "mac", "1a", "0xdeadbeef"}, "01 23 09 00 00 1a 00 00 00 ef be ad de", "", ok()},
    {{"set_mac", "00:11:22:33:44:55"}, "01 02 06 00 00 11 22 33 44 55", "", ok()},
    {{"set_tx_count", "70000"}, "01 1c 04 00 70 11 01 00", "", ok()},
    {{"set_tx_power", "15"}, "01 1a 01 00 0f", "", ok()},
    {{"set_channel", "11"}, "01 06 01 00 0b", "", ok()},
    {{"set_rate", "300"}, "01 0b 01 00 2c", "", ok()},
    {{"sin_wave"}, "01 24 00 00", "", ok()},
    {{"rx_stop"}, "01 21 00 00", "", ok()},
    {{"rx_start"}, "01 20 00 00", "", ok()},
    {{"tx_stop"}, "01 1f 00 00", "", ok()},
    {{"tx_start"}, "01 1e 00 00", "", ok()},
    {{"stop"}, "01 01 00 00", "", ok()},
    {{"start", "ignored"}, "01 00 06 00 11 22 33 44 55 66", "", ok()},
    {{"set_band", "1"}, "01 0d 01 00 01", "", ok()},
    {{"get_band"}, "01 0e 00 00", "01", ok("ret: 1 :end\n")},
    {{"set_cbw", "2"}, "01 0f 01 00 02", "", ok()},
    {{"get_cbw"}, "01 10 00 00", "02", ok("ret: 2 :end\n")},
    {{"set_preamble", "1"}, "01 13 01 00 01", "", ok()},
    {{"set_payload", "3"}, "01 18 01 00 03", "", ok()},
    {{"get_payload"}, "01 19 00 00", "03", ok("ret: 3 :end\n")},
    {{"set_pkt_len", "1500"}, "01 11 02 00 dc 05", "", ok()},
    {{"get_pkt_len"}, "01 12 00 00", "dc 05", ok("ret: 1500 :end\n")},
    {{"set_gi", "1"}, "01 14 01 00 01", "", ok()},
    {{"get_gi"}, "01 15 00 00", "00", ok("ret: 0 :end\n")},
    {{"set_tx_mode", "2"}, "01 09 01 00 02", "", ok()},
    {{"get_tx_mode"}, "01 0a 00 00", "02", ok("ret: 2 :end\n")},
    {{"set_macfilter", "1"}, "01 04 01 00 01", "", ok()},
    {{"get_macfilter"}, "01 05 00 00", "01", ok("ret: 1 :end\n")},
    {{"set_wlan_cap", "-1"}, "01 28 04 00 ff ff ff ff", "", ok()},
    {{"get_wlan_cap"}, "01 29 00 00", "07 00 00 00", ok("ret: 7:end\n")},
    {{"conn_status"}, "01 2a 00 00", "00", ok("not connected AP.\n")},
    {{"mcs"}, "01 2b 00 00", "07", ok("mcs index: 7\n")},
    {{"set_ar", "1", "5"}, "01 2c 02 00 01 05", "", ok()},
    {{"get_ar"}, "01 2d 00 00", "01 05", ok("ret: 1, 5 :end\n")},
    {{"set_ar_pktcnt", "100"}, "01 2e 04 00 64 00 00 00", "", ok()},
    {{"get_ar_pktcnt"}, "01 2f 00 00", "64 00 00 00", ok("ret: 100 :end\n")},
    {{"set_ar_retcnt", "3"}, "01 30 04 00 03 00 00 00", "", ok()},
    {{"get_ar_retcnt"}, "01 31 00 00", "03 00 00 00", ok("ret: 3 :end\n")},
    {{"roam", "6", "00:11:22:33:44:55", "home"},
     "01 32 0c 00 06 00 11 22 33 44 55 68 6f 6d 65 00",
     "",
     ok()},
    {{"set_wmm", "vo", "2", "3", "1", "10"},
     "01 33 06 00 03 02 03 01 0a 00",
     "",
     "show para,len : 6 \nbe|bk|vo|vi : 3 \ncwmin : 2 \ncwmax : 3 \naifs  : 1 \ntxop  : 10 \n" +
         ok()},
    {{"get_reconnect"}, "01 2a 01 00 01", "05 00 00 00", ok(), "reconnect : 5"},
    {{"set_eng_mode", "3", "7"},
     "01 34 03 00 03 01 07",
     "02",
     ok("ret: 2 :end\n"),
     "ret: 2 :end\n"},

    // The encoders' edge cases.
    {{"set_rate", "x"}, "", "", "set_rate <NUM>\n"},
    {{"set_rate"}, "", "", "set_rate <NUM>\n"},
    {{"set_rate", "1", "2"}, "", "", "set_rate <NUM>\n"},
    {{"set_tx_power", " -1"}, "01 1a 01 00 ff", "", ok()},
    {{"set_pkt_len", "70000"}, "01 11 02 00 70 11", "", ok()},
    {{"get_reg", "rf", "10", "9"},
     "01 22 09 00 03 10 00 00 00 05 00 00 00",
     "",
     ok("reg values is :\n"),
     "reg values is :\n"},
    {{"get_reg", "mac", "0", "0"},
     "01 22 09 00 00 00 00 00 00 00 00 00 00",
     "",
     ok("reg values is :\n"),
     "reg values is :\n"},
    {{"get_reg", "phy1", "ff", "abc"},
     "01 22 09 00 02 ff 00 00 00 01 00 00 00",
     "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00",
     ok("reg values is :0x00000001\t0x00000002\t0x00000003\t0x00000004\t\n0x00000005\t\n"),
     "reg values is :0x00000001\t0x00000002\t0x00000003\t0x00000004\t\n0x00000005\t\n"},
    {{"get_reg", "rf", "10", "-1"},
     "01 22 09 00 03 10 00 00 00 05 00 00 00",
     "",
     ok("reg values is :\n"),
     "reg values is :\n"},
    {{"get_reg", "rfx", "10", ""},
     "01 22 09 00 03 10 00 00 00 01 00 00 00",
     "",
     ok("reg values is :\n"),
     "reg values is :\n"},
    {{"get_reg", "bb", "10"}, "", "", "get_reg <mac/phy0/phy1/rf> <addr_offset> [count]\n"},
    {{"get_reg", "mac", "zz"}, "", "", "get_reg <mac/phy0/phy1/rf> <addr_offset> [count]\n"},
    {{"get_reg", "mac"}, "", "", "get_reg <mac/phy0/phy1/rf> <addr_offset> [count]\n"},
    {{"set_reg", "mac", "1a"}, "", "", "set_reg <mac/phy0/phy1/rf> <addr_offset> <value>\n"},
    {{"set_reg", "mac", "1a", "q"}, "", "", "set_reg <mac/phy0/phy1/rf> <addr_offset> <value>\n"},
    {{"set_mac", "00:11:22:33:44"}, "", "", "set_mac <xx:xx:xx:xx:xx:xx>\n"},
    {{"set_mac", "00:11:22:33:44:100"}, "", "", "set_mac <xx:xx:xx:xx:xx:xx>\n"},
    {{"set_mac", "00:11:22:g3:44:55"}, "", "", "set_mac <xx:xx:xx:xx:xx:xx>\n"},
    {{"set_mac", "00:11::33:44:55"}, "", "", "set_mac <xx:xx:xx:xx:xx:xx>\n"},
    {{"set_mac", "0x1:2: 3:4z:5:6:7"}, "01 02 06 00 01 02 03 04 05 06", "", ok()},
    {{"set_channel", "6", "ht40"}, "01 06 01 00 06", "", ok()},
    {{"set_channel"}, "", "", "set_channel <NUM>\n"},
    {{"set_channel", "6", "7", "8"}, "", "", "set_channel <NUM>\n"},
    {{"set_ar", "1"}, "", "", "set auto rate flag(on or off) and index.\n"},
    {{"set_ar", "1", "x"}, "", "", "set auto rate flag(on or off) and index.\n"},
    {{"set_ar", "0", "9"}, "01 2c 02 00 00 00", "", ok()},
    {{"set_ar", "2"}, "", "", "set auto rate flag(on or off) and index.\n"},
    {{"set_ar"}, "", "", "set auto rate flag(on or off) and index.\n"},
    {{"set_ar", "1", "2", "3", "4"}, "", "", "set auto rate flag(on or off) and index.\n"},
    {{"set_ar", "257", "4"}, "01 2c 02 00 01 04", "", ok()},
    {{"set_eng_mode", "2"}, "01 34 01 00 02", "00", ok("ret: 0 :end\n"), "ret: 0 :end\n"},
    {{"set_eng_mode", "1"}, "", "", "set_eng_mode <NUM>\n"},
    {{"set_eng_mode", "3", "z"}, "", "", "set_eng_mode <NUM>\n"},
    {{"set_eng_mode"}, "", "", "set_eng_mode <NUM>\n"},
    {{"set_wmm", "vi", "3", "2", "1", "10"},
     "",
     "",
     "set_wmm [be|bk|vi|vo] {cwmin} {cwmax} {aifs} {txop}\n"},
    {{"set_wmm", "be", "1", "2", "3", "65535"},
     "01 33 06 00 00 01 02 03 ff ff",
     "",
     "show para,len : 6 \nbe|bk|vo|vi : 0 \ncwmin : 1 \ncwmax : 2 \naifs  : 3 \ntxop  : 65535 \n" +
         ok()},
    {{"set_wmm", "bk", "1", "2", "3", "65536"},
     "",
     "",
     "set_wmm [be|bk|vi|vo] {cwmin} {cwmax} {aifs} {txop}\n"},
    {{"set_wmm", "xx", "1", "2", "3", "4"},
     "",
     "",
     "set_wmm [be|bk|vi|vo] {cwmin} {cwmax} {aifs} {txop}\n"},
    {{"set_wmm", "be", "1", "2", "3"},
     "",
     "",
     "set_wmm [be|bk|vi|vo] {cwmin} {cwmax} {aifs} {txop}\n"},
    {{"roam", "6", "00:11:22:33:44", "home"}, "", "", "roam <channel> <mac_addr> <ssid>\n"},
    {{"roam", "x", "00:11:22:33:44:55", "home"}, "", "", "roam <channel> <mac_addr> <ssid>\n"},
    {{"get_mac", "extra"}, "", "", "get_mac\n"},
    {{"sin_wave", "1"}, "", "", "rfcal sin_wave\n"},
    {{"get_reconnect", "anything"}, "01 2a 01 00 01", "ff ff ff ff", ok(), "reconnect : -1"},

    // The printers' error lines.
    {{"get_tx_power"}, "01 1b 00 00", "11", ok("get_tx_power err\n")},
    {{"get_rate"}, "01 0c 00 00", "", ok("get_rate err\n")},
    {{"get_rssi"}, "01 08 00 00", "c4 00", ok("get_rssi err\n")},
    {{"get_rx_ok"}, "01 1d 00 00", "01 00 00 00 02 00 00 00", ok("get_rx_ok err\n")},
    {{"get_channel"}, "01 07 00 00", "", ok("get_channel err\n")},
    {{"get_band"}, "01 0e 00 00", "", ok("get_band err \n")},
    {{"get_cbw"}, "01 10 00 00", "00 00", ok("get_bandwidth err\n")},
    {{"get_payload"}, "01 19 00 00", "", ok("get_payload err\n")},
    {{"get_pkt_len"}, "01 12 00 00", "dc", ok("get_pkt_length err\n")},
    {{"get_gi"}, "01 15 00 00", "", ok("get_gi err\n")},
    {{"get_tx_mode"}, "01 0a 00 00", "", ok("get_tx_mode err\n")},
    {{"get_macfilter"}, "01 05 00 00", "", ok("get_macfilter err\n")},
    {{"get_wlan_cap"}, "01 29 00 00", "07", ok("get_wlan_cap err\n")},
    {{"mcs"}, "01 2b 00 00", "", ok("get msc index err \n")},
    {{"get_ar_pktcnt"}, "01 2f 00 00", "64", ok("get_ar_pktcnt err\n")},
    {{"get_ar_retcnt"}, "01 31 00 00", "03 00", ok("get_ar_retcnt err\n")},
    // Printers without a length condition take missing bytes as 0.
    {{"get_mac"}, "01 03 00 00", "aa", ok("ret: mac: aa:00:00:00:00:00 :end\n")},
    {{"get_ar"}, "01 2d 00 00", "", ok("ret: 0, 0 :end\n")},
};

// Runs each table row as its own test, with a new fixture and so a new driver and a result file
// that does not exist yet. The absence check at the end of the test depends on that.
class CommandTableTest : public htest::HandsetTest,
                         public ::testing::WithParamInterface<CommandCase> {
 protected:
  // The result file can be created only if its directory exists. Without this step the rows that
  // expect a file would fail, and the rows that expect none would prove nothing.
  void SetUp() override { root.make_dir("/productinfo"); }
  FakeDriver driver;
};

// Sends one row through lookup, encoding, exchange and printing, then compares the three visible
// results. The command is looked up here too, so that the fake driver can answer with the id the
// tool will check.
TEST_P(CommandTableTest, EncodesSendsAndPrints) {
  const CommandCase& c = GetParam();
  const RfcalCommand* cmd = find_command(c.words[0].c_str());
  ASSERT_NE(cmd, nullptr);
  // Both answers are prepared before the run, because the tool asks for the driver information and
  // sends its command within one call. A refused command leaves the second answer unused.
  driver.answer_drv_info();
  driver.answer_rf(cmd->id, 0, hex_bytes(c.reply));

  const ToolRun run = run_tool(c.words);

  // The exit status is 0 for refused commands and for printer error lines as well, since it
  // reports just that the command was known and the socket was set up.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, c.out);
  const std::string request = c.request;
  if (request.empty()) {
    // The one request seen is the question for the driver information, which goes out before the
    // encoder looks at the arguments.
    ASSERT_EQ(driver.requests().size(), 1u) << "a refused command sends nothing";
  } else {
    ASSERT_EQ(driver.requests().size(), 2u);
    // Index 0 is the driver information request, so the command itself is at index 1.
    const SentRequest& sent = driver.requests()[1];
    EXPECT_EQ(sent.type, kRfcalFamilyId);
    EXPECT_EQ(sent.cmd, kRfcalCmdRf);
    // Passing the expected text through hex_bytes and hex_text puts both sides in the same
    // notation, so a difference in letter case does not matter and a mismatch is readable.
    EXPECT_EQ(hex_text(sent.attrs.at(kRfcalAttrRequest)), hex_text(hex_bytes(request)));
  }
  if (c.file != nullptr) {
    EXPECT_EQ(root.read_file(kResultFile), c.file);
  } else {
    // A file found here means a printer wrote a result that the row does not list, for example
    // after a length error such as get_rssi with two bytes.
    EXPECT_FALSE(root.exists(kResultFile));
  }
}

INSTANTIATE_TEST_SUITE_P(AllRows, CommandTableTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CommandCase>& info) {
                           // The same command word occurs in several rows and googletest needs
                           // unique test names, so the row index comes first: the first row is
                           // named 0_lna_status. Inserting a row shifts the numbers of those after
                           // it.
                           return std::to_string(info.index) + "_" + info.param.words[0];
                         });

// Guards the table against growing without a test: a command added to g_rfcal_commands fails here,
// by name, until kCases has a row for it.
TEST(CommandTable, EveryRowHasACase) {
  for (const RfcalCommand& cmd : g_rfcal_commands) {
    bool found = false;
    // One row with the same command word is enough; the arguments are not looked at.
    for (const CommandCase& c : kCases) found = found || c.words[0] == cmd.name;
    EXPECT_TRUE(found) << cmd.name;
  }
}

// The id alone does not identify a row: conn_status sends 0x2a with an empty payload and
// get_reconnect sends it with the single byte 01, and their replies go to different printers.
// Lookup therefore has to go by the command word.
TEST(CommandTable, TwoRowsShareTheConnectionId) {
  EXPECT_EQ(find_command("conn_status")->id, 0x2a);
  EXPECT_EQ(find_command("get_reconnect")->id, 0x2a);
  // The word "rfcal" appears in the help text of sin_wave but is not itself a command.
  EXPECT_EQ(find_command("rfcal"), nullptr);
}

// Kept apart from the table because the SSID is built at run time and the test needs two runs
// against one driver.
class RoamSsidTest : public htest::HandsetTest {
 protected:
  FakeDriver driver;
};

// Checks the boundary from both sides: the longest SSID fills the request buffer to its last byte,
// and one character more makes the encoder refuse before it could write past the end.
TEST_F(RoamSsidTest, TheLongestSsidFitsTheRequestAndALongerOneIsRefused) {
  driver.answer_drv_info();
  driver.answer_rf(0x32, 0, {});
  // The buffer holds 1024 bytes. Taking off 4 for the header, 1 for the channel, 6 for the MAC
  // address and 1 for the closing zero leaves 1012.
  const std::string longest(1012, 's');
  EXPECT_EQ(run_tool({"roam", "1", "00:11:22:33:44:55", longest}).out, ok());
  ASSERT_EQ(driver.requests().size(), 2u);
  const Bytes& sent = driver.requests()[1].attrs.at(kRfcalAttrRequest);
  ASSERT_EQ(sent.size(), 1024u);
  // FC 03 is 0x03FC, or 1020, the payload length: 1 + 6 + 1012 + 1. The last byte compared, 73, is
  // the first 's' of the SSID.
  EXPECT_EQ(hex_text(Bytes(sent.begin(), sent.begin() + 12)),
            "01 32 FC 03 01 00 11 22 33 44 55 73");
  // The closing zero is part of the payload and takes the last byte of the buffer.
  EXPECT_EQ(sent.back(), 0);

  // The second run asks for the driver information again and needs an answer of its own. No
  // command answer is prepared, as the request must not get that far.
  driver.answer_drv_info();
  EXPECT_EQ(run_tool({"roam", "1", "00:11:22:33:44:55", longest + "s"}).out,
            "roam <channel> <mac_addr> <ssid>\n");
  // Two requests from the first run plus the driver information request of the second; the refused
  // roam adds none.
  EXPECT_EQ(driver.requests().size(), 3u);
}

// Checks the log lines of the encoders, which tell apart refusals that look the same on standard
// output, where each prints the help line.
class EncoderLogTest : public htest::HandsetTest {
 protected:
  // Each call uses a driver and a log capture of its own, so a line logged by an earlier command
  // cannot satisfy a later check. The capture must exist before run_tool. No command answer is
  // prepared, because the encoder logs before anything is sent; status and output are left
  // unchecked.
  void expect_logged(const std::vector<std::string>& words, const std::vector<std::string>& lines) {
    FakeDriver driver;
    driver.answer_drv_info();
    htest::LogCapture log;
    run_tool(words);
    for (const std::string& line : lines) EXPECT_TRUE(log.has(3, "RFCAL", line)) << line;
  }
};

// A missing count and an unreadable one both give 1 and send equal requests, so only the log shows
// which path was taken. A count that is too large logs twice: first the value typed, then the
// value used.
TEST_F(EncoderLogTest, RegisterCountsAreLogged) {
  expect_logged({"get_reg", "rf", "10", "9"},
                {"ZKT rfcal_cmd_get_reg(), *count is too large, *count = 9, set count to 5",
                 "ZKT rfcal_cmd_get_reg(), *count = 5"});
  expect_logged({"get_reg", "rf", "10"},
                {"ZKT rfcal_cmd_get_reg(), argv[2] is null, set count to 1"});
  expect_logged({"get_reg", "rf", "10", "x"},
                {"ZKT rfcal_cmd_get_reg(), exec strtol(argv[2]) is error, set count to 1"});
}

// The set_ar lines follow its order of checks: argument count, flag as a number, flag value, then
// index. The flag is judged before the index is needed, so "4" alone is reported as an invalid
// flag and "1" alone as an index error. The last set_ar command and the roam command are accepted
// ones, whose summary lines are checked.
TEST_F(EncoderLogTest, RefusalsAreLogged) {
  expect_logged({"set_ar"}, {"ZKT leaving rfcal_cmd_set_ar(), argc ERR."});
  expect_logged({"set_ar", "z"}, {"ZKT leaving rfcal_cmd_set_ar(), strtol(ar_flag) ERR."});
  expect_logged({"set_ar", "1"}, {"ZKT leaving rfcal_cmd_set_ar(), strtol(ar_index) ERR."});
  expect_logged({"set_ar", "4"},
                {"ZKT leaving rfcal_cmd_set_ar(), ar_flag is invalid. *ar_flag = 4"});
  // The logged s_len of 2 is the payload length, one byte for the flag and one for the index.
  expect_logged({"set_ar", "1", "7"},
                {"ZKT leaving rfcal_cmd_set_ar(), ar_flag = 1, ar_index = 7, *s_len = 2"});
  // The logged argc leaves out the command word, so a bare set_channel has 0.
  expect_logged({"set_channel"},
                {"rfcal_cmd_set_channel num of set channel para not correct,argc:0"});
  expect_logged({"roam", "6", "00:11:22:33:44:55", "home"},
                {"roam  channel:6 mac:00:11:22:33:44:55 ssid:home"});
}

// Follows set_wmm through its stages: argument count, queue name, then the numbers, and last the
// comparison of cwmin with cwmax. Each command is valid up to the stage it tests, so that an
// earlier refusal cannot hide the line expected.
TEST_F(EncoderLogTest, WmmRefusalsAreLogged) {
  expect_logged({"set_wmm", "be"}, {"Error ! para num is : 1, required 5"});
  expect_logged({"set_wmm", "xx", "1", "2", "3", "4"}, {"invalid para : xx "});
  // The queue name is logged as soon as it is recognised, even when a later value is refused.
  // Letters fail a check of the text itself, whereas a lone "+" or "-" passes that check and fails
  // when no number can be read from it.
  expect_logged({"set_wmm", "bk", "a1", "2", "3", "4"}, {"it is bk ", "Invalid cwmin para : a1"});
  expect_logged({"set_wmm", "vi", "+", "2", "3", "4"}, {"it is vi ", "get cwmin failed "});
  expect_logged({"set_wmm", "vo", "1", "-", "3", "4"}, {"get cwmax failed "});
  expect_logged({"set_wmm", "vo", "1", "2", "-", "4"}, {"get aifs failed"});
  expect_logged({"set_wmm", "vo", "1", "2", "3", "+"}, {"get txop failed"});
  // cwmin, cwmax and aifs each take one payload byte, so 256, -1 and 300 are out of range. txop
  // takes two bytes and may go up to 65535.
  expect_logged({"set_wmm", "be", "256", "2", "3", "4"}, {"invalid cwmin value : 256 "});
  expect_logged({"set_wmm", "be", "1", "-1", "3", "4"}, {"invalid cwmax value : -1 "});
  expect_logged({"set_wmm", "be", "1", "2", "300", "4"}, {"invalid aifs value : 300 "});
  expect_logged({"set_wmm", "be", "1", "2", "3", "70000"}, {"invalid txop value : 70000 "});
  // Both values are in range by themselves; 5 against 2 fails just the comparison between them.
  expect_logged({"set_wmm", "be", "5", "2", "3", "4"}, {"cwmin larger than cwmax"});
  expect_logged({"set_wmm", "be", "1", "2", "3", "x4"}, {"Invalid txop para : x4"});
}

}  // namespace
}  // namespace ostrel_test

namespace ostrel_test {
namespace {

// Covers how printers treat the result file itself. Unlike the table fixture it does not create
// /productinfo, which gives one test a path that cannot be opened.
class ResultFileTest : public htest::HandsetTest {
 protected:
  // Each call has a new driver, so a test can run several commands in turn without leftover
  // answers. The word must be in the command table, because the lookup result is used without a
  // check.
  ToolRun run_with_reply(const std::vector<std::string>& words, const Bytes& data) {
    FakeDriver driver;
    driver.answer_drv_info();
    driver.answer_rf(find_command(words[0].c_str())->id, 0, data);
    return run_tool(words);
  }
};

// The old text is longer than the new one, so a file opened without truncation would still show
// its tail. The byte 0x30 is printed in decimal as 48.
TEST_F(ResultFileTest, EachResultReplacesTheFile) {
  root.write_file(kResultFile, "an older and much longer result\n");
  run_with_reply({"get_rssi"}, {0x30});
  EXPECT_EQ(root.read_file(kResultFile), "rssi is : 48");
}

// /productinfo is not created here, so opening the file fails. A printer must log that under its
// own name and still print its normal output.
TEST_F(ResultFileTest, AFileThatCannotBeOpenedIsLoggedAndThePrinterCarriesOn) {
  struct Case {
    std::vector<std::string> words;
    Bytes data;
    std::string out;
    std::string log;
  };
  // The data has a length each printer accepts, such as 12 bytes for get_rx_ok; otherwise its
  // error line would replace the output compared here. get_reconnect has no printed result, so the
  // log line is the one trace it leaves.
  const Case cases[] = {
      {{"lna_status"}, {1}, ok("ret: 1 :end\n"), "rfcal_show_lna_status open file error"},
      {{"get_rssi"}, {2}, ok("ret: 2:end\n"), "rfcal_show_get_rssi open file error"},
      {{"get_rx_ok"}, Bytes(12, 0),
       ok("ret: reg value: rx_end_count=0 rx_err_end_count=0 fcs_fail_count=0 :end\n"),
       "rfcal_show_get_rx_ok open file error"},
      {{"get_reg", "mac", "0"}, {1, 0, 0, 0}, ok("reg values is :0x00000001\t\n"),
       "rfcal_show_get_reg open file error"},
      {{"get_reconnect"}, {1, 0, 0, 0}, ok(), "rfcal_show_get_reconnect open file error"},
      {{"set_eng_mode", "2"}, {2}, ok("ret: 2 :end\n"),
       "ZKT rfcal_show_set_eng_mode(), open file error"},
  };
  for (const Case& c : cases) {
    // A new capture for each command ties the log line to that command.
    htest::LogCapture log;
    EXPECT_EQ(run_with_reply(c.words, c.data).out, c.out) << c.words[0];
    EXPECT_TRUE(log.has(3, "RFCAL", c.log)) << c.words[0];
  }
  // Also confirms the setup: had a file appeared, the open would have succeeded and the cases
  // would not have tested the failure.
  EXPECT_FALSE(root.exists(kResultFile));
}

}  // namespace
}  // namespace ostrel_test
