// The Bluetooth test and pre-test against the fake Bluetooth module, its socket peer playing the
// stack: adapter on and off, discovery, device reports.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/families.h"
#include "core/registry.h"
#include "core/ui.h"
#include "fake_module.h"
#include "htest/socket_peer.h"
#include "page_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using linecheck::CL_GREEN;
using linecheck::CL_RED;
using linecheck::CL_WHITE;

// Goes through `unsigned char` so that a byte of 0x80 or above, as in UTF-8 names, is not
// sign-extended before it is printed: "A" gives "41".
std::string hex(std::string_view bytes) {
  std::string text;
  // Two digits and the terminating zero.
  char pair[3];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    text += pair;
  }
  return text;
}

// A device report with a name and an address ("0011223344aa").
std::string report(std::string_view name, std::string_view address) {
  // Only the name is turned into hex, since the address is passed in as hex already: report("A",
  // "010203040506") gives "1:41 2:010203040506".
  return "1:" + hex(name) + " 2:" + std::string(address);
}

// The defaults describe a stack that works, finds nothing and keeps discovering until it is
// cancelled, so a test names only the fields it changes.
struct StackScript {
  int enable_status = 0;
  bool adapter_on = true;           // the adapter reports on after enable, off after disable
  Lines reports;                    // device_found arguments sent once discovery starts
  bool stop_after_reports = false;  // the discovery stops by itself after the reports
};

// The stack behind the fake module: answers every call with 0 (enable with the script's status)
// and reports as the script says, on its own thread, until the module's clean-up.
class StackPeer {
 public:
  // The thread starts inside the initializer list and uses the other members at once, so `thread_`
  // has to stay the last member declared.
  StackPeer(const std::string& path, StackScript script)
      : peer_(path, SOCK_SEQPACKET), script_(std::move(script)), thread_([this] { serve(); }) {}
  // The thread waits in short slices and looks at `stop_` between them, so the join is quick. It
  // must come before the members it uses are destroyed.
  ~StackPeer() {
    stop_ = true;
    thread_.join();
  }
  Lines calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Every call, once the module's clean-up has arrived.
  Lines whole_play() {
    // EXPECT rather than ASSERT: after a timeout the calls seen so far are still returned, and the
    // caller's comparison shows how far the scan came.
    EXPECT_TRUE(wait_call("cleanup"));
    return calls();
  }
  // Compares whole messages, so the arguments belong to the call: "init 52" is found, "init" alone
  // is not. Gives up after 10 s.
  bool wait_call(const std::string& call) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      const Lines seen = calls();
      if (std::find(seen.begin(), seen.end(), call) != seen.end()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Set it before the scan starts. The call is recorded before it is held, so wait_call("init 52")
  // succeeds while the module is still waiting for its answer.
  std::atomic<bool> hold_init{false};  // init is answered only once this is cleared

 private:
  void serve() {
    // No module may ever connect, so accepting is also done in 50 ms slices that let the
    // destructor end the thread.
    while (!stop_ && !peer_.accept(50ms)) {
    }
    while (!stop_) {
      const auto message = peer_.read_message(50ms);
      if (!message) continue;
      {
        std::lock_guard lock(mutex_);
        // Recorded before it is answered: once the module has its reply, the call is already in
        // the list.
        calls_.push_back(*message);
      }
      // The clean-up gets no answer, so the scan can be over before this thread has read it. That
      // is why tests go through whole_play() rather than calls().
      if (*message == "cleanup") return;
      answer(*message);
    }
  }
  // A module that has gone (its scan gave up waiting) ends the play.
  void answer(const std::string& call) {
    // An exception that left the thread's function would terminate the whole test program.
    try {
      play(call);
    } catch (const std::runtime_error&) {
      stop_ = true;
    }
  }
  void play(const std::string& call) {
    if (call.starts_with("init")) {
      while (hold_init && !stop_) std::this_thread::sleep_for(2ms);
    }
    // The call's return value goes out first and the callbacks it causes follow, in the order the
    // module is to see them.
    peer_.send(call == "enable 0" ? std::to_string(script_.enable_status) : "0");
    // An enable that fails is never followed by an "on" report, whatever `adapter_on` says.
    if (call == "enable 0" && script_.enable_status == 0 && script_.adapter_on) {
      peer_.send("cb adapter_state 1");
    } else if (call == "disable" && script_.adapter_on) {
      peer_.send("cb adapter_state 0");
    } else if (call == "start_discovery") {
      peer_.send("cb discovery_state 1");
      // Each report is a callback of its own, sent in the script's order, which decides the order
      // of the list on the page.
      for (const std::string& r : script_.reports) peer_.send("cb device_found " + r);
      if (script_.stop_after_reports) peer_.send("cb discovery_state 0");
    } else if (call == "cancel_discovery") {
      peer_.send("cb discovery_state 0");
    }
  }

  htest::SocketPeer peer_;
  StackScript script_;
  mutable std::mutex mutex_;
  Lines calls_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The calls of a scan in which everything works and the discovery has to be cancelled. Tests
// compare the whole list, so an extra, missing or reordered call fails them.
const Lines kWholeScan = {"init 52",          "enable 0",         "set_adapter_property 7 1 02",
                          "start_discovery",  "cancel_discovery", "disable",
                          "cleanup"};

class BluetoothTest : public linecheck_test::PageTest {
 protected:
  // The directory has to exist before the peer creates its socket in it. The reference points into
  // `peer`, so a second call would end the first stack.
  StackPeer& stack(StackScript script) {
    linecheck_test::install_fake(root, "bluetooth.default.so");
    root.make_dir("/dev/socket");
    return peer.emplace(root.path("/dev/socket/hal-bluetooth"), std::move(script));
  }
  bool logged(std::string_view text) { return log.has(htest::kDebug, "FACTORY", text); }

  // The stack's answers cross threads and sockets: the scan's 3 s waits take 0.3 s.
  linecheck_test::TimeScale slower{10};
  // Empty in the test without a module. As a member of the derived fixture it is destroyed, and
  // its thread joined, before the base fixture goes.
  std::optional<StackPeer> peer;
};

// The device is reported as "0011223344aa" and must come out as "00:11:22:33:44:AA" in the log and
// on the page.
TEST_F(BluetoothTest, OneDeviceFoundPassesWithItsAddressAndName) {
  root.write_file("/data/misc/bluedroid/bt_config.xml", "<config/>");
  root.write_file("/data/misc/bluedroid/bt_config.old", "<config/>");
  root.write_file("/data/misc/bluedroid/btmac.txt", "00:11:22:33:44:55");
  StackPeer& p = stack({.reports = {report("Phone A", "0011223344aa")}});
  // The tests see three codes, which the recorded result repeats: 1 for a pass, 2 for a failure, 0
  // when no verdict was reached.
  EXPECT_EQ(linecheck::test_bt_start(), 1);
  EXPECT_EQ(result(linecheck::ITEM_BT), 1);
  EXPECT_EQ(p.whole_play(), kWholeScan);
  for (const char* line :
       {"device_found_cb: mmi_bt: Insert the new bt mac : 00:11:22:33:44:AA name: Phone A",
        "eng_bt_get_discovery_result: Number:00  MAC: 00:11:22:33:44:AA Name: Phone A",
        "adapter_state_changed: ADAP TER STATE UPDATED : ON",
        "adapter_state_changed: ADAP TER STATE UPDATED : OFF",
        "eng_bt_scan_run: mmitest test scan end"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  EXPECT_TRUE(rows_show(2, {{CL_WHITE, "扫描中..."},
                            {CL_WHITE, ""},
                            {CL_GREEN, "00:11:22:33:44:AA"},
                            {CL_WHITE, "Phone A"},
                            {CL_GREEN, "测试成功!"}}));
  const std::string folder = root.path("/data/misc/bluedroid/");
  // The command for bt_config.new is issued although this test never created that file; the other
  // two must really be gone afterwards.
  EXPECT_EQ(root.records("shell"), (Lines{"rm -f " + folder + "bt_config.xml",
                                          "rm -f " + folder + "bt_config.new",
                                          "rm -f " + folder + "bt_config.old"}));
  for (const char* config : {"bt_config.xml", "bt_config.old"}) {
    EXPECT_FALSE(fs::exists(folder + config)) << config;
  }
  // Only the configuration files are removed; the stored address beside them must survive.
  EXPECT_TRUE(fs::exists(folder + "btmac.txt"));
  // The list is emptied after the verdict: a pre-test now fails.
  EXPECT_EQ(linecheck::test_bt_pretest(), 2);
}

struct ListCase {
  const char* name;
  Lines reports;
  // Counted from the log, because the page shows fewer devices than the list holds: for "Twelve",
  // 10 are inserted and 5 shown.
  size_t inserted;
  std::vector<linecheck_test::PageLine> rows;  // from row 4, and an empty row after them
};

class BluetoothListTest : public BluetoothTest, public testing::WithParamInterface<ListCase> {};

TEST_P(BluetoothListTest, DevicesAreListedOnceUpToTenAndReportsWithoutAnAddressIgnored) {
  const ListCase& c = GetParam();
  stack({.reports = c.reports, .stop_after_reports = true});
  EXPECT_EQ(linecheck::test_bt_start(), 1);
  const auto records = log.records();
  size_t inserted = 0;
  // Adds 1 for each log line that begins with the insert message.
  for (const auto& r : records) inserted += r.text.starts_with("device_found_cb: mmi_bt: Insert");
  EXPECT_EQ(inserted, c.inserted);
  std::vector<linecheck_test::PageLine> rows = c.rows;
  // Proves that nothing is drawn below the verdict. For "Twelve" the devices take rows 4 to 13,
  // "... ..." row 14 and the verdict row 15, so row 16 must be empty.
  rows.push_back({CL_WHITE, ""});
  EXPECT_TRUE(rows_show(4, rows));
}

// Two more than the ten the list takes. The last byte is the index in hex, so the addresses run
// from a0b0c0d0e000 to a0b0c0d0e00b.
Lines twelve_devices() {
  Lines reports;
  for (int i = 0; i < 12; ++i) {
    char address[13];
    std::snprintf(address, sizeof address, "a0b0c0d0e0%02x", i);
    reports.push_back(report("dev" + std::to_string(i), address));
  }
  return reports;
}

// The first five of the twelve, "... ..." and the verdict.
std::vector<linecheck_test::PageLine> five_of_twelve() {
  std::vector<linecheck_test::PageLine> rows;
  for (int i = 0; i < 5; ++i) {
    // One decimal digit after the "0" is enough for indexes 0 to 4.
    rows.push_back({CL_GREEN, "A0:B0:C0:D0:E0:0" + std::to_string(i)});
    rows.push_back({CL_WHITE, "dev" + std::to_string(i)});
  }
  rows.push_back({CL_WHITE, "... ..."});
  rows.push_back({CL_GREEN, "测试成功!"});
  return rows;
}

// "Twice" keeps the name that came first. "ShortAddress" sends a two-byte address, then a report
// with no address field, and only the third report counts.
INSTANTIATE_TEST_SUITE_P(
    Lists, BluetoothListTest,
    testing::Values(
        ListCase{"Twice",
                 {report("A", "010203040506"), report("A again", "010203040506")},
                 1,
                 {{CL_GREEN, "01:02:03:04:05:06"}, {CL_WHITE, "A"}, {CL_GREEN, "测试成功!"}}},
        ListCase{"Twelve", twelve_devices(), 10, five_of_twelve()},
        ListCase{"ShortAddress",
                 {"2:aabb", "1:" + hex("no address"), report("B", "0a0b0c0d0e0f")},
                 1,
                 {{CL_GREEN, "0A:0B:0C:0D:0E:0F"}, {CL_WHITE, "B"}, {CL_GREEN, "测试成功!"}}}),
    [](const testing::TestParamInfo<ListCase>& info) { return info.param.name; });

// Status 2 brings no "on" report, so the adapter counts as off and no "disable" is sent: the calls
// go from enable straight to cleanup.
TEST_F(BluetoothTest, AnEnableThatFailsEndsTheScanWithCleanUpAndFails) {
  StackPeer& p = stack({.enable_status = 2, .reports = {}});
  EXPECT_EQ(linecheck::test_bt_start(), 2);
  EXPECT_EQ(result(linecheck::ITEM_BT), 2);
  EXPECT_TRUE(
      logged("check_return_status: mmitest HAL REQUEST FAILED status : 2 (BT_STATUS_NOT_READY)"));
  EXPECT_TRUE(logged("eng_bt_disable: Bluetooth is already disabled"));
  EXPECT_EQ(p.whole_play(), (Lines{"init 52", "enable 0", "cleanup"}));
  EXPECT_TRUE(rows_show(4, {{CL_RED, "测试失败!"}}));
}

// Here enable itself succeeds but the report never comes. Both waits run out, the second because
// no "disable" was sent that could bring an "off" report.
TEST_F(BluetoothTest, NoAdapterOnReportTimesOutAndStillCleansUp) {
  StackPeer& p = stack({.adapter_on = false, .reports = {}});
  EXPECT_EQ(linecheck::test_bt_start(), 2);
  EXPECT_TRUE(logged("eng_bt_scan_run: wait for sem eng_bt_open timout."));
  EXPECT_TRUE(logged("eng_bt_disable: Bluetooth is already disabled"));
  EXPECT_TRUE(logged("eng_bt_scan_run: wait for sem eng_bt_disable timout."));
  EXPECT_EQ(p.whole_play(), (Lines{"init 52", "enable 0", "cleanup"}));
}

TEST_F(BluetoothTest, WithABackgroundScanRunningTheTestOnlySaysSo) {
  StackPeer& p = stack({.reports = {report("Phone B", "a1a2a3a4a5a6")}});
  // Has to be set before the background scan starts, or init could be answered at once and the two
  // scans might not overlap.
  p.hold_init = true;
  auto background = std::async(std::launch::async, linecheck::eng_bt_scan_start);
  ASSERT_TRUE(p.wait_call("init 52"));
  // The background scan is stuck in init here, so this call returns 0 and records nothing.
  EXPECT_EQ(linecheck::test_bt_start(), 0);
  EXPECT_EQ(result(linecheck::ITEM_BT), 0);
  EXPECT_TRUE(
      rows_show(2, {{CL_WHITE, ""}, {CL_WHITE, "蓝牙正在后台测试,请稍候测试"}}));
  // Released before get(), which would otherwise wait on a scan that is itself waiting for its
  // init answer.
  p.hold_init = false;
  EXPECT_EQ(background.get(), 0);
  EXPECT_EQ(p.whole_play(), kWholeScan);
  // The pre-test judges what the background scan found.
  EXPECT_EQ(linecheck::test_bt_pretest(), 1);
  EXPECT_EQ(result(linecheck::ITEM_BT), 1);
}

// stack() is not called, so there is neither a module library to load nor a peer.
TEST_F(BluetoothTest, WithoutAModuleTheScanFails) {
  EXPECT_EQ(linecheck::test_bt_start(), 2);
  EXPECT_TRUE(logged("eng_bt_open: mmitest BT MMI:HAL failed to initialize, exit"));
  EXPECT_EQ(result(linecheck::ITEM_BT), 2);
}

}  // namespace
