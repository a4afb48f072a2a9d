// The FM radio test: the "/dev/fm" driver played by a request-device peer, the headset by its
// state node or its input device.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <cstring>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "base/endian.h"
#include "core/config.h"
#include "core/families.h"
#include "core/registry.h"
#include "core/ui.h"
#include "gps_fm_nfc_support.h"
#include "htest/input_device.h"
#include "page_test.h"
#include "ui_harness.h"

namespace {

using namespace std::string_literals;
using linecheck_test::RequestDevicePeer;

// answer() gives kTune and kPowerDown no branch of their own, so they get result 0 and their
// argument back unchanged.
constexpr uint32_t kPowerUp = 0xC004F500, kPowerDown = 0xC004F501, kTune = 0xC004F502,
                   kSeek = 0xC004F503, kRssi = 0xC004F507;

// What the driver answers.
struct Driver {
  // A negative value in power_up, seek or rssi_result makes that request fail. With the defaults a
  // run passes, since a signal of 105 is just strong enough.
  int32_t power_up = 0;
  int32_t seek = 0;
  int32_t rssi_result = 0;
  uint32_t rssi = 105;
};

class FmTest : public linecheck_test::RadioPageTest {
 protected:
  void headset(bool in) { root.write_file("/sys/class/switch/h2w/state", in ? "1\n" : "0\n"); }

  linecheck_test::TimeScale scale{20};
  // The driver: the seek finds 101.5 MHz.
  RequestDevicePeer::Answer answer(uint32_t request, const std::string& arg) const {
    if (request == kPowerUp) return {driver.power_up, arg};
    // The reply keeps the first six bytes of the request and puts the frequency found in the last
    // two. 1015 is 0x03F7, stored low byte first as f7 03, and counts tenths of a megahertz, hence
    // 101.5 MHz.
    if (request == kSeek) return {driver.seek, arg.substr(0, 6) + base::le16_bytes(1015)};
    if (request == kRssi) return {driver.rssi_result, base::le32_bytes(driver.rssi)};
    return {0, arg};
  }

  // Declared before fm, whose callback reads it on each request: it must exist before the peer and
  // outlive it. A test can replace it between runs, and the next requests get the new answers.
  Driver driver;
  RequestDevicePeer fm{root, "/dev/fm", [this](uint32_t request, const std::string& arg) {
                         return answer(request, arg);
                       }};
};

TEST_F(FmTest, TheSignalAtTheStationFoundDecides) {
  headset(true);
  // Each row gives the driver's answers, the expected code (1 pass, 2 fail) and the number of
  // requests made. 105 passes while 106, a weaker signal, and 0 both fail. A failed power-up ends
  // the run after one request and a failed seek after two.
  struct Case {
    Driver driver;
    int code;
    size_t requests;
  };
  const Case cases[] = {
      {{0, 0, 0, 105}, 1, 5},   {{0, 0, 0, 106}, 2, 5},  {{0, 0, 0, 0}, 2, 5},
      {{0, 0, -5, 105}, 2, 5},  {{-5, 0, 0, 105}, 2, 1}, {{0, -110, 0, 105}, 2, 2},
  };
  size_t run = 0;
  for (const Case& c : cases) {
    driver = c.driver;
    // The peer keeps the requests of all runs, so each run is counted as a difference.
    const size_t before = fm.requests().size();
    // The page blocks until it has a result, so it runs on another thread and leaves this one free
    // to press keys.
    auto code = std::async(std::launch::async, linecheck::test_fm_start);
    // The log also grows across the runs: waiting for occurrence number run keeps an earlier run's
    // line from satisfying the wait.
    ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key", ++run));
    // A failed power-up queues the fail key before the operator's wait has begun, which
    // empties the queue: the operator fails the test.
    if (c.driver.power_up != 0) keys.key(KEY_POWER, 1);
    EXPECT_EQ(code.get(), c.code) << c.driver.rssi << " " << c.driver.power_up;
    EXPECT_EQ(result(linecheck::ITEM_FM), c.code);
    EXPECT_EQ(fm.requests().size() - before, c.requests);
  }
  // The requests of the first run, in order, with their records.
  const auto requests = fm.requests();
  const std::vector<std::pair<uint32_t, std::string>> first(requests.begin(),
                                                             requests.begin() + 5);
  // The s suffix keeps the zero bytes, where a plain literal would end at its first one and
  // compare as empty. The start frequency 6b 03 is 875, or 87.5 MHz, and the tune record carries
  // the f7 03 that the seek returned.
  EXPECT_EQ(first, (std::vector<std::pair<uint32_t, std::string>>{
                       {kPowerUp, "\0\1\1\0\x6b\3"s},
                       {kSeek, "\0\1\1\0\1\4\x6b\3"s},
                       {kTune, "\0\1\1\0\xf7\3"s},
                       {kRssi, "\0\0\0\0"s},
                       {kPowerDown, "\0\0\0\0"s}}));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "fm_start: mmitest new freq write=1015"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "fm_start: mmitest open " + root.path("/dev/fm") + " failed"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "fm_start: mmitest get rssi failed"));
  // The screen is that of the last run, whose seek failed with -110.
  EXPECT_TRUE(rows_show(4, {{linecheck::CL_RED, "弱信号,搜台超时"},
                            {linecheck::CL_RED, "收音机测试失败"}}));
}

TEST_F(FmTest, TheStationAndSignalAreShown) {
  headset(true);
  // No second thread is needed here: with the headset in and a good signal the test ends without a
  // key.
  EXPECT_EQ(linecheck::test_fm_start(), 1);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "fm_start: mmitest headset in, 1 IN"));
  const int green = linecheck::CL_GREEN;
  EXPECT_TRUE(rows_show(2, {{green, "耳机已插入!"},
                            {green, "正在搜台..."},
                            {green, "设置接收频率:101.5MHz"},
                            {green, "当前信号强度:-105(dBm)"},
                            {green, "当前信号强度>=-105(dBm)"},
                            {green, "收音机测试通过"}}));
}

TEST_F(FmTest, WithoutAHeadsetOnlyTheFailKeyCountsUntilItIsPluggedIn) {
  // Takes over from the fixture's scale of 20, so that the two-second sleep below is also two
  // seconds for the page and the number of rounds can be bounded.
  linecheck_test::TimeScale real_time{1};
  headset(false);
  auto code = std::async(std::launch::async, linecheck::test_fm_start);
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  ASSERT_TRUE(wait_for("fm_start: mmitest headset out, 0 IN"));
  keys.key(KEY_VOLUMEDOWN, 1);
  // The key must be seen to arrive first, or the check that it was not acted on would prove
  // nothing.
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest key=114"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(log.has(htest::kDebug, "FACTORY", "ui_handle_button: mmitest keyVD solved"));
  const size_t rounds =
      htest::count_text(log.records(), "FACTORY", "fm_start: mmitest headset out, 0 IN");
  EXPECT_LE(rounds, 25u);
  // The worker draws this line over itself once a round: its edges depend on the rounds.
  EXPECT_GT(in_row(linecheck_test::kPageRed, 2), 0u);  // "请插入耳机!"
  // Plugging in the headset lets the waiting worker go on by itself through the full sequence of
  // five requests.
  headset(true);
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(fm.requests().size(), 5u);
}

TEST_F(FmTest, WithoutAStateNodeTheHeadsetInputDeviceTellsTheInsertion) {
  // No state node is written in this test, so the name set here is what leads the page to the
  // input device.
  std::strcpy(linecheck::sensor_names[linecheck::SENSOR_HDE], "headset-jack");
  htest::InputDevice jack{root, 1, "headset-jack"};
  auto code = std::async(std::launch::async, linecheck::test_fm_start);
  // The events are sent only once the page has the device open and is waiting. The 0 reports no
  // headset, and the 1 after it is what lets the test continue.
  ASSERT_TRUE(jack.wait_open());
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  jack.send(EV_SW, SW_HEADPHONE_INSERT, 0);
  jack.send(EV_SW, SW_HEADPHONE_INSERT, 1);
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(fm.requests().size(), 5u);
}

// The worker's fail key comes before the operator's wait begins: the operator ends the test.
TEST_F(FmTest, AConfiguredHeadsetDeviceThatIsMissingFails) {
  // The name is configured but no input device is created for it.
  std::strcpy(linecheck::sensor_names[linecheck::SENSOR_HDE], "headset-jack");
  auto code = std::async(std::launch::async, linecheck::test_fm_start);
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  // The pass key comes first to show that it is ignored. The fail key after it gives the result 2,
  // and the driver never gets a request.
  keys.key(KEY_VOLUMEDOWN, 1);
  keys.key(KEY_POWER, 1);
  EXPECT_EQ(code.get(), 2);
  EXPECT_FALSE(log.has(htest::kDebug, "FACTORY", "ui_handle_button: mmitest keyVD solved"));
  EXPECT_EQ(result(linecheck::ITEM_FM), 2);
  EXPECT_TRUE(rows_show(2, {{linecheck::CL_RED, "qelvphone-Jack"}}));
  EXPECT_TRUE(fm.requests().empty());
}

}  // namespace
