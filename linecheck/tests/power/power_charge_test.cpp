// The charging test in process with the real UI core: power-supply nodes as files in the
// handset root, the fuel gauge as a live node whose peer follows the charging switch.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/families.h"
#include "core/registry.h"
#include "core/ui.h"
#include "htest/socket_peer.h"
#include "power_page.h"

namespace linecheck {
namespace {

using namespace std::chrono_literals;

// Ends in a slash, since battery() appends the bare node name.
constexpr const char* kBattery = "/sys/class/power_supply/battery/";
constexpr const char* kStopCharge = "/sys/class/power_supply/battery/stop_charge";
constexpr const char* kFuelGauge = "/sys/class/power_supply/qelvfgu/fgu_current";

// Starts from a healthy, partly charged battery with no charger. Tests overwrite single nodes
// before the run, and run_plugging_usb_in() then brings the charger in while the program is
// waiting.
class Charging : public linecheck_test::PowerPageTest {
 protected:
  void SetUp() override {
    PowerPageTest::SetUp();
    battery("health", "Good\n");
    // Voltages are in millivolts: 3800 is shown as 3.80 V and the charger's 5000 as 5.00 V.
    battery("real_time_voltage", "3800\n");
    battery("charger_voltage", "5000\n");
    battery("stop_charge", "");
    // Both chargers start offline; otherwise the early press of pass would not be refused.
    root.write_file("/sys/class/power_supply/usb/online", "0\n");
    root.write_file("/sys/class/power_supply/ac/online", "0\n");
  }
  void battery(const std::string& node, const std::string& contents) {
    root.write_file(kBattery + node, contents);
  }
  // Runs the case; once it waits for its verdict, pass is pressed (refused: no charger yet)
  // and then USB is plugged in. Returns the button code.
  int run_plugging_usb_in() {
    auto code = std::async(std::launch::async, test_charge_start);
    EXPECT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
    keys.press(KEY_VOLUMEDOWN);
    // 114 is KEY_VOLUMEDOWN. The key must be seen handled before USB goes online, or the press
    // could be taken with the charger present and end the run early.
    EXPECT_TRUE(wait_for("ui_handle_button: mmitest key=114"));
    root.write_file("/sys/class/power_supply/usb/online", "1\n");
    return verdict(code);
  }
  std::vector<std::string> stop_charge_writes() {
    std::vector<std::string> writes;
    // A record is the node's full path, a space and the written bytes. The space in the prefix
    // keeps out nodes whose names merely begin the same way.
    const std::string prefix = root.path(kStopCharge) + " ";
    for (const std::string& line : root.records("sysfs")) {
      // Keeps the order of the writes. The program writes a digit and a NUL, recorded as "1\\x00"
      // for charging off and "0\\x00" for on.
      if (line.starts_with(prefix)) writes.push_back(line.substr(prefix.size()));
    }
    return writes;
  }
};

// Node contents are given as text, just as the program reads them. `rows` lists only the rows that
// matter to a case.
struct SamplingCase {
  const char* millivolts;
  const char* current;
  int result;
  std::vector<linecheck_test::ShownRow> rows;
  const char* health = "Good\n";  // anything else: no battery until a charger is found
};

class SampledCurrent : public Charging, public ::testing::WithParamInterface<SamplingCase> {};

TEST_P(SampledCurrent, TwoHundredMilliampsPass) {
  // Set before the run starts, replacing the values from SetUp.
  battery("real_time_voltage", GetParam().millivolts);
  battery("real_time_current", GetParam().current);
  battery("health", GetParam().health);
  EXPECT_EQ(run_plugging_usb_in(), GetParam().result);
  EXPECT_EQ(result(ITEM_CHARGE), GetParam().result);
  EXPECT_EQ(stop_charge_writes().back(), "1\\x00");  // switched off at the end
  EXPECT_TRUE(rows_show(GetParam().rows));
}

// 200 mA passes and 199 mA fails, so the limit itself counts as a pass. At 4200 mV a low current
// may only mean a full battery: the run still fails, but row 7 asks for another battery and the
// verdict moves down to row 8.
INSTANTIATE_TEST_SUITE_P(
    Charge, SampledCurrent,
    ::testing::Values(SamplingCase{"3800\n",
                                   "200\n",
                                   RL_PASS,
                                   {{2, CL_WHITE, "电池电压:3.80 V"},
                                    {3, CL_GREEN, "当前正在充电..."},
                                    {4, CL_WHITE, "充电器类型:USB"},
                                    {5, CL_WHITE, "充电电压:5.00 V"},
                                    {6, CL_WHITE, "充电电流:200mA"},
                                    {7, CL_GREEN, "测试成功!"}}},
                      SamplingCase{"3800\n",
                                   "199\n",
                                   RL_FAIL,
                                   {{6, CL_WHITE, "充电电流:199mA"},
                                    {7, CL_RED, "测试失败!"}}},
                      SamplingCase{"4200\n",
                                   "150\n",
                                   RL_FAIL,
                                   {{2, CL_WHITE, "电池电压:4.20 V"},
                                    {7, CL_RED, "请使用未充满电池测试"},
                                    {8, CL_RED, "测试失败!"}}},
                      // The battery is not reported healthy: the charger
                      // found while waiting for it lets the test go on.
                      SamplingCase{"3800\n",
                                   "200\n",
                                   RL_PASS,
                                   {{2, CL_WHITE, "电池电压:3.80 V"},
                                    {3, CL_GREEN, "当前正在充电..."},
                                    {7, CL_GREEN, "测试成功!"}},
                                   "Unknown\n"}));

TEST_F(Charging, ExternalChargerPassesWhenSwitchingChangesTheFuelGaugeCurrentEnough) {
  // Text in place of a number tells the program that an external chip does the charging, so it has
  // to judge by the fuel gauge.
  battery("real_time_current", "ext charge ic\n");
  // The folder must exist before the peer can bind its socket there.
  root.make_dir("/sys/class/power_supply/qelvfgu");
  // The fuel gauge: -500 mA while charging is off, -100 mA and then -50 mA while it is on.
  htest::SocketPeer gauge(root.path(kFuelGauge), SOCK_SEQPACKET);
  auto peer = std::async(std::launch::async, [&] {
    // Taken from the back, so -100 is sent first and -50 second.
    std::vector<std::string> on_values = {"-50\n", "-100\n"};
    // Three readings, each on its own connection: one with charging off and two with it on.
    for (int i = 0; i < 3; ++i) {
      if (!gauge.accept()) return false;
      // The switch file is read anew for each reading, so the gauge follows what the program last
      // wrote. The length 2 keeps the NUL that a plain literal would lose.
      const bool off = root.read_file(kStopCharge) == std::string("1\0", 2);
      // A third reading with charging on is not in the script; stopping here also avoids back() on
      // an empty vector.
      if (!off && on_values.empty()) return false;
      gauge.send(off ? "-500\n" : on_values.back());
      if (!off) on_values.pop_back();
      gauge.hang_up();
    }
    return true;
  });
  EXPECT_EQ(run_plugging_usb_in(), RL_PASS);
  // True only if all three readings were taken as scripted.
  EXPECT_TRUE(peer.get());
  EXPECT_EQ(result(ITEM_CHARGE), RL_PASS);
  // Both differences are taken from the reading with charging off: -100 - (-500) = 400 and -50 -
  // (-500) = 450.
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "charge_thread: mmitest cur_diff1=400,cur_diff2=450"));
  const std::vector<std::string> writes = stop_charge_writes();
  ASSERT_GE(writes.size(), 4u);
  // Only the last four writes are fixed: on, off for the first reading, on for the other two, and
  // off at the end.
  EXPECT_EQ(std::vector<std::string>(writes.end() - 4, writes.end()),
            (std::vector<std::string>{"0\\x00", "1\\x00", "0\\x00", "1\\x00"}));
  EXPECT_TRUE(
      rows_show({{6, CL_GREEN, "流入电池电流:-50 mA"}, {7, CL_GREEN, "测试成功!"}}));
}

// No gauge node exists here, so there is no current to show and the verdict takes row 6, where the
// current would have been. Charging must still be switched off at the end.
TEST_F(Charging, ExternalChargerWithoutAFuelGaugeFails) {
  battery("real_time_current", "ext charge ic\n");
  EXPECT_EQ(run_plugging_usb_in(), RL_FAIL);
  EXPECT_EQ(result(ITEM_CHARGE), RL_FAIL);
  EXPECT_EQ(stop_charge_writes().back(), "1\\x00");
  EXPECT_TRUE(rows_show({{5, CL_WHITE, "充电电压:5.00 V"}, {6, CL_RED, "测试失败!"}}));
}

}  // namespace
}  // namespace linecheck
