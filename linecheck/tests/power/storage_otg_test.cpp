// The OTG test in process with the real UI core: the support, status and disk nodes as files in
// the handset root.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/families.h"
#include "core/registry.h"
#include "core/ui.h"
#include "power/power_storage.h"
#include "power_page.h"

namespace linecheck {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTypeASupport = "/sys/bus/platform/drivers/dwc_otg/is_support_otg";
constexpr const char* kUsb3Support = "/sys/devices/soc/soc:ap-ahb/20500000.usb3/host_enable";
constexpr const char* kTypeCSupport =
    "/sys/class/dual_role_usb/qelv_dual_role_usb/device/bbat_typec_ctrl";
constexpr const char* kTypeCRole = "/sys/class/dual_role_usb/qelv_dual_role_usb/data_role";

using Otg = linecheck_test::PowerPageTest;

struct SupportCase {
  std::vector<std::pair<const char*, const char*>> nodes;
  int type;
};

class OtgSupport : public Otg, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(OtgSupport, TypeAThenUsb3ThenTypeC) {
  for (const auto& [path, contents] : GetParam().nodes) root.write_file(path, contents);
  EXPECT_EQ(is_support_otg(), GetParam().type);
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "is_support_otg: " + std::to_string(GetParam().type)));
}

INSTANTIATE_TEST_SUITE_P(
    Support, OtgSupport,
    ::testing::Values(SupportCase{{}, -1}, SupportCase{{{kTypeASupport, "0\n"}}, -1},
                      SupportCase{{{kTypeASupport, "1\n"}, {kUsb3Support, "enable\n"}}, 1},
                      SupportCase{{{kUsb3Support, "enable\n"}, {kTypeCSupport, "enable\n"}}, 3},
                      SupportCase{{{kUsb3Support, "disable\n"}, {kTypeCSupport, "enable\n"}}, 2}));

// The type C check without a running test: a cable is taken at once; anything else is a round
// without a cable (its countdown drawn), after which the stopped test ends the check.
struct RoleCase {
  const char* role;  // nullptr: no node
  int result;
};

class TypeCRole : public Otg, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(TypeCRole, HostDeviceOrNoCable) {
  if (GetParam().role != nullptr) root.write_file(kTypeCRole, GetParam().role);
  EXPECT_EQ(check_typeC_otg_status(), GetParam().result);
  if (GetParam().result < 0) {
    EXPECT_TRUE(rows_show(
        {{3, CL_RED, "OTG线未插入"}, {4, CL_RED, "请在30s内插入OTG线及U盘, 30s"}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, TypeCRole,
                         ::testing::Values(RoleCase{"host\n", 1}, RoleCase{"device\n", 2},
                                           RoleCase{"none\n", -1}, RoleCase{"unknown\n", -1},
                                           RoleCase{nullptr, -1}));

TEST_F(Otg, TypeCHostWithADiskShowsItsSizeAndTakesThePassKey) {
  linecheck_test::TimeScale slower{20};  // the 30 s for the cable take 1.5 s
  root.write_file(kTypeCSupport, "enable\n");
  root.write_file(kTypeCRole, "none\n");
  auto code = std::async(std::launch::async, test_otg_start);
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  keys.press(KEY_VOLUMEDOWN);  // refused: no disk yet
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest key=114"));
  root.write_file("/sys/block/sda/size", "2048000\n");
  root.write_file(kTypeCRole, "host\n");
  // Pass once the size is shown (again if the press came just before the key was offered).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (code.wait_for(50ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    if (in_row(linecheck_test::kPageGreen, 6) > 0) keys.press(KEY_VOLUMEDOWN);
  }
  EXPECT_EQ(verdict(code), RL_PASS);
  EXPECT_EQ(result(ITEM_OTG), RL_PASS);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "ui_handle_button: mmitest keyVD solved"));
  EXPECT_TRUE(rows_show({{3, CL_GREEN, "OTG线已插入"},
                         {4, CL_GREEN, "HOST端"},
                         {5, CL_GREEN, "检测到U盘"},
                         {6, CL_GREEN, "U盘容量: 1000 MB"}}));
}

TEST_F(Otg, TypeAWithoutACableFailsAfterThirtySeconds) {
  root.write_file(kTypeASupport, "1\n");
  // The type A nodes are taken from the root, wherever the program runs.
  root.write_file("/sys/devices/20200000.usb/otg_status", "high\n");
  root.write_file("/sys/devices/20200000.usb/mode", "Mode = 0x1\n");
  auto code = std::async(std::launch::async, test_otg_start);
  EXPECT_EQ(verdict(code), RL_FAIL);
  EXPECT_EQ(result(ITEM_OTG), RL_FAIL);
  EXPECT_TRUE(rows_show({{3, CL_RED, "未检测到U盘"}}));
}

}  // namespace
}  // namespace linecheck
