// The Wi-Fi test and pre-test against the Wi-Fi control stand-in and a fake supplicant that
// plays scans and their results.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/families.h"
#include "core/registry.h"
#include "core/ui.h"
#include "htest/fake_supplicant.h"
#include "page_test.h"
#include "wifi/wifi_scan.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Answer = htest::FakeSupplicant::Answer;

// Every scan succeeds and announces its results; the results hold these lines.
htest::FakeSupplicant::Handler scans_finding(Lines results) {
  // The lines are captured by value, so the handler can outlive the caller's list.
  return [results](const std::string& command) -> Answer {
    // The first part is the direct reply, the second the event announced afterwards; the scan
    // waits for that event before it asks for the results.
    if (command == "IFNAME=wlan0 SCAN") return {"OK\n", "<3>CTRL-EVENT-SCAN-RESULTS "};
    if (command == "IFNAME=wlan0 SCAN_RESULTS") {
      std::string text = "bssid / frequency / signal level / flags / ssid\n";
      for (const std::string& line : results) text += line + "\n";
      return {text, std::nullopt};
    }
    // Commands other than the two scan commands are refused, so an unexpected one does not pass as
    // a success.
    return {"FAIL\n", std::nullopt};
  };
}

// The entries differ in each field that the tests check. Number 19 gets address ending 13 (hex),
// frequency 2412 + 5 * (19 % 13) = 2442, signal -59 and name "net 19".
Lines access_points(int count) {
  Lines lines;
  for (int i = 0; i < count; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "02:00:00:00:00:%02x\t%d\t%d\t[WPA2-PSK-CCMP][ESS]\tnet %d", i,
                  2412 + 5 * (i % 13), -40 - i, i);
    lines.push_back(line);
  }
  return lines;
}

class WifiTest : public linecheck_test::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    root.make_dir("/dev/socket");
  }
  // The handler is installed before the test starts a scan. The returned reference stays valid
  // until the next call or the end of the fixture.
  htest::FakeSupplicant& supplicant(Lines results) {
    supplicant_.emplace(root.path("/dev/socket/supplicant"));
    supplicant_->on_command(scans_finding(std::move(results)));
    return *supplicant_;
  }
  bool logged(std::string_view text) { return log.has(htest::kDebug, "FACTORY", text); }
  // Adds 1 for each record that begins with the text, for lines whose remainder varies.
  size_t logged_starting(std::string_view start) {
    size_t n = 0;
    for (const auto& r : log.records()) n += r.text.starts_with(start);
    return n;
  }

  // Supplicant answers cross threads and sockets: the engine's 4 s waits take 0.4 s.
  linecheck_test::TimeScale slower{10};
  std::optional<htest::FakeSupplicant> supplicant_;
};

// The list holds at most 20 entries: of the 25 offered, numbers 0 to 19 are parsed and the rest
// are left out without failing the test.
TEST_F(WifiTest, TwentyFiveAccessPointsPassWithTwentyKept) {
  htest::FakeSupplicant& s = supplicant(access_points(25));
  EXPECT_EQ(linecheck::test_wifi_start(), 1);
  EXPECT_EQ(result(linecheck::ITEM_WIFI), 1);
  EXPECT_EQ(s.commands(), (Lines{"IFNAME=wlan0 SCAN", "IFNAME=wlan0 SCAN_RESULTS"}));
  EXPECT_EQ(logged_starting("wifiParseLine: mac = "), 20u);
  // The last entry kept, number 19, shows that the cut falls after it.
  EXPECT_TRUE(
      logged("wifiParseLine: mac = 02:00:00:00:00:13, name = net 19, sig = -59, freq = 2442"));
  EXPECT_TRUE(logged("wifiScanThread: ---- wifiScanThread exit: num = 20,sStatus=10 ----"));
  using namespace linecheck;
  // Each access point takes two lines, address with frequency and then signal with name. The
  // colours go round red, blue, green, so net 3 is red again.
  EXPECT_TRUE(rows_show(2, {{CL_WHITE, "扫描中..."},
                            {CL_YELLOW, "bssid  freq  signal  ssid", 1},
                            {CL_RED, "02:00:00:00:00:00 2412", 1},
                            {CL_RED, "-40 net 0", 1},
                            {CL_BLUE, "02:00:00:00:00:01 2417", 1},
                            {CL_BLUE, "-41 net 1", 1},
                            {CL_GREEN, "02:00:00:00:00:02 2422", 1},
                            {CL_GREEN, "-42 net 2", 1},
                            {CL_RED, "02:00:00:00:00:03 2427", 1},
                            {CL_RED, "-43 net 3", 1}}));
  // The order matters as well as the calls: the supplicant is stopped before the driver is
  // unloaded, and the connection is closed last.
  EXPECT_EQ(root.records("wifi"), (Lines{"load_driver", "start_supplicant 0", "connect",
                                         "stop_supplicant 0", "unload_driver", "close"}));
  EXPECT_EQ(root.records("ifc"), (Lines{"init", "down wlan0", "close"}));
  // Closed at the end of the test: the pre-test sees no access point.
  EXPECT_EQ(linecheck::test_wifi_pretest(), 2);
}

// An empty result is scanned again before the test gives up. Three rounds of SCAN and SCAN_RESULTS
// make 6 commands, with a retry line before the second and third round only, hence 2.
TEST_F(WifiTest, NoAccessPointFailsAfterThreeScans) {
  htest::FakeSupplicant& s = supplicant({});
  // Taking the interface down fails as well, which must be logged with its errno (ENODEV is 19)
  // and leave the verdict as it is.
  root.set_failures({"ifc_down ENODEV"});
  EXPECT_EQ(linecheck::test_wifi_start(), 2);
  EXPECT_EQ(result(linecheck::ITEM_WIFI), 2);
  EXPECT_EQ(s.commands().size(), 6u);
  // A zero timeout makes this a check and not a wait: the test has returned, so the commands must
  // already be there.
  EXPECT_TRUE(s.wait_commands("IFNAME=wlan0 SCAN", 3, 0ms));
  EXPECT_EQ(
      htest::count_text(log.records(), "FACTORY", "wifiScanThread: ---- wifi retry scan ----"), 2u);
  EXPECT_TRUE(
      log.has_containing("FACTORY", "wifiClose: ifc_down wlan0 failed[19][No such device]"));
}

// Covers two places where opening can fail, each with its own return value: -1 when the driver
// does not load, -3 when the supplicant cannot be reached. The page reports a failure for both.
TEST_F(WifiTest, AFailedDriverLoadOrAMissingSupplicantFailsTheOpen) {
  root.set_failures({"wifi_load_driver"});
  EXPECT_EQ(linecheck::eng_wifi_open(), -1);
  EXPECT_TRUE(logged("eng_wifi_open: wifi_load_driver fail!"));
  EXPECT_EQ(linecheck::test_wifi_start(), 2);
  EXPECT_EQ(result(linecheck::ITEM_WIFI), 2);

  // The driver loads again from here on, but this test never creates a fake supplicant, so the
  // connection has nobody to answer it.
  root.set_failures({});
  root.write_file("/.platform/wifi", "");
  log.clear();
  EXPECT_EQ(linecheck::eng_wifi_open(), -3);
  // Five attempts are expected, logged with the number left, from 4 down to 0, before the final
  // failure line.
  for (int left = 4; left >= 0; --left) {
    const std::string line =
        "eng_wifi_open: wifi_connect_to_supplicant the " + std::to_string(left) + " th fail!";
    EXPECT_TRUE(logged(line)) << line;
  }
  EXPECT_TRUE(logged("eng_wifi_open: wifi_connect_to_supplicant finally fail!"));
  EXPECT_EQ(linecheck::wifiGetStatus(), 0);
  // A failed open undoes its own steps in reverse: the supplicant is stopped, then the driver
  // unloaded. No "connect" or "close" appears, as no connection came about.
  EXPECT_EQ(root.records("wifi"), (Lines{"load_driver", "start_supplicant 0", "stop_supplicant 0",
                                         "unload_driver"}));
  EXPECT_EQ(linecheck::test_wifi_start(), 2);
  EXPECT_EQ(result(linecheck::ITEM_WIFI), 2);
}

// A close that arrives during a slow open must not leave state behind that blocks the next run.
TEST_F(WifiTest, AnOpenThatFinishedAfterTheRunClosedWifiDoesNotHangTheTest) {
  htest::FakeSupplicant& s = supplicant(access_points(1));
  // The late attach answer keeps the open waiting long enough for the close to fall inside it.
  s.set_attach("OK", 2s);
  // The call returns only after the open is finished, so it needs a thread of its own while the
  // test closes Wi-Fi.
  auto background = std::async(std::launch::async, linecheck::eng_wifi_scan_start);
  // This line marks the point where the supplicant is started but the open has not returned;
  // closing earlier would test another case.
  ASSERT_TRUE(wait_for("eng_wifi_open: ------ supplicant start finish ------"));
  linecheck::wifiClose();  // the automatic run ends while the open still waits
  EXPECT_EQ(background.get(), 0);
  ASSERT_TRUE(wait_for("wifiScanThread: ---- wifiScanThread exit: num = 1,sStatus=10 ----"));
  EXPECT_EQ(linecheck::test_wifi_pretest(), 1);
  s.set_attach("OK");
  EXPECT_EQ(linecheck::test_wifi_start(), 1);
  EXPECT_EQ(result(linecheck::ITEM_WIFI), 1);
  // The second SCAN shows that the page scanned afresh and did not settle for the background
  // result.
  EXPECT_TRUE(s.wait_commands("IFNAME=wlan0 SCAN", 2, 0ms));
}

// The pre-test does not wait for a running scan: the same scan gives a failure while it is held
// and a pass once it has finished.
TEST_F(WifiTest, ThePreTestJudgesWhatTheBackgroundScanFoundSoFar) {
  htest::FakeSupplicant& s = supplicant({});
  std::atomic<bool> hold{true};
  // The handler refers to a local flag, while the supplicant belongs to the fixture and lives
  // longer. That is why the handler is replaced at the end of the test.
  s.on_command([&hold, found = scans_finding(access_points(2))](const std::string& command) {
    while (hold) std::this_thread::sleep_for(1ms);
    return found(command);
  });
  EXPECT_EQ(linecheck::eng_wifi_scan_start(), 0);
  // The command is noted before its answer is given, so this returns while the handler is still
  // holding the scan.
  ASSERT_TRUE(s.wait_commands("IFNAME=wlan0 SCAN", 1));
  // -1 means that no scan has finished yet, unlike 0, which the count gives after a close.
  EXPECT_EQ(linecheck::eng_wifi_ap_count(), -1);
  EXPECT_EQ(linecheck::test_wifi_pretest(), 2);
  EXPECT_EQ(result(linecheck::ITEM_WIFI), 2);
  hold = false;
  // The pre-test is repeated only after the scan thread has logged its end, otherwise it could
  // still see the unfinished state.
  ASSERT_TRUE(wait_for("wifiScanThread: ---- wifiScanThread exit: num = 2,sStatus=10 ----"));
  EXPECT_EQ(linecheck::test_wifi_pretest(), 1);
  EXPECT_EQ(result(linecheck::ITEM_WIFI), 1);
  linecheck::wifiClose();
  s.on_command({});  // hold goes with this scope
}

// A scan thread that wakes up after the close must notice it and leave the count and status at 0,
// instead of storing results for a session that has ended.
TEST_F(WifiTest, AScanThatOutlivesACloseStoresAndPostsNothing) {
  htest::FakeSupplicant& s = supplicant({});
  // The scan is taken but its results are never announced: the scan thread waits out its 4 s.
  s.on_command([](const std::string& command) -> Answer {
    return {command == "IFNAME=wlan0 SCAN" ? "OK\n" : "FAIL\n", std::nullopt};
  });
  EXPECT_EQ(linecheck::eng_wifi_scan_start(), 0);
  // Closing before the command has arrived would not prove that a running scan is abandoned.
  ASSERT_TRUE(s.wait_commands("IFNAME=wlan0 SCAN", 1));
  linecheck::wifiClose();  // the automatic run ends while its scan still runs
  ASSERT_TRUE(wait_for("wifiScanThread: ---- wifiScanThread exit: wifi closed meanwhile ----"));
  // The normal exit line carries "num"; its absence shows that the thread took the closed path
  // alone.
  EXPECT_EQ(logged_starting("wifiScanThread: ---- wifiScanThread exit: num"), 0u);
  EXPECT_EQ(linecheck::eng_wifi_ap_count(), 0);
  EXPECT_EQ(linecheck::wifiGetStatus(), 0);
}

// One input line and the values expected from it; 0 or an empty text stands for a field that is
// missing or not a number.
struct LineCase {
  const char* line;
  const char* bssid;
  int frequency;
  int signal;
  const char* ssid;
};

TEST(WifiParseLine, FieldsAreSplitAtTabsWithADoubleTabAsOne) {
  const std::string long_bssid(40, 'b'), long_ssid(70, 's');
  const std::string long_line = long_bssid + "\t5180\t-70\t[ESS]\t" + long_ssid;
  // In the second case the double tab hides the empty frequency, so the fields shift: -60 becomes
  // the frequency, "[ESS]" reads as signal 0, "Cafe" falls in the flags and no name is left. The
  // others cover texts cut to their arrays, a line with one field, a number too large for int held
  // at 2147483647, and a surplus field that is ignored.
  const LineCase cases[] = {
      {"00:11:22:33:44:55\t2412\t-45\t[WPA2-PSK-CCMP][ESS]\tHome Net", "00:11:22:33:44:55", 2412,
       -45, "Home Net"},
      {"aa:bb:cc:dd:ee:ff\t\t-60\t[ESS]\tCafe", "aa:bb:cc:dd:ee:ff", -60, 0, ""},
      {long_line.c_str(), "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 5180, -70,
       "sssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss"},
      {"only-bssid", "only-bssid", 0, 0, ""},
      {"x\t99999999999999\t-1\tf\tname\textra", "x", 2147483647, -1, "name"},
  };
  for (const LineCase& c : cases) {
    // A fresh zeroed entry for each case keeps values of the previous line from hiding a field
    // that was not set.
    linecheck::wifi_ap_t ap{};
    // The line is passed as a range whose end is the terminating NUL, one past the last character.
    linecheck::wifiParseLine(c.line, c.line + std::strlen(c.line), &ap);
    EXPECT_STREQ(ap.bssid, c.bssid) << c.line;
    EXPECT_EQ(ap.frq, c.frequency) << c.line;
    EXPECT_EQ(ap.sig, c.signal) << c.line;
    EXPECT_STREQ(ap.ssid, c.ssid) << c.line;
  }
}

}  // namespace
