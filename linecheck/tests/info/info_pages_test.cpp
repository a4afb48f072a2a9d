// The version and phone information pages run in process with the real UI core.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>

#include "core/ui.h"
#include "htest/display.h"
#include "htest/handset_root.h"
#include "htest/input_device.h"
#include "htest/log_capture.h"
#include "info/info.h"
#include "modem/modem.h"
#include "page_test.h"
#include "phase_check_record.h"
#include "screen.h"
#include "ui_harness.h"

namespace linecheck {
namespace {

// Both tests run the page on a second thread, wait for its log line that it expects a key, and
// only then press one. The screen is compared after such a wait, when the page has been drawn.
class InfoPages : public linecheck_test::PageTest {
 protected:
  void SetUp() override {
    // The phone information page copies the Wi-Fi address to a folder below this one, which needs
    // its parent to exist.
    root.make_dir("/data/misc");
    PageTest::SetUp();
  }
};

TEST_F(InfoPages, TheVersionPageWaitsForTheFailKeyOnly) {
  root.set_property("ro.product.model", "QL9863");
  root.set_property("ro.build.version.release", "9");
  root.write_file("/proc/version", "Linux version 4.14.98 (builder@host)\n");
  // The page shows this shared buffer as it stands, so it is filled before the page starts and no
  // modem is needed.
  std::snprintf(modem_version, sizeof modem_version, "%s", "+CGMR: BOOK-1");
  auto page = std::async(std::launch::async, test_version_show);
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  keys.key(KEY_VOLUMEDOWN,
           1);  // passes the wait, but only a fail leaves the page
  // The second occurrence shows that the page went back to waiting after the pass key instead of
  // returning.
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key", 2));
  keys.key(KEY_POWER, 1);
  // The page only shows information: it returns 0 although the fail key ended it.
  EXPECT_EQ(page.get(), 0);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "test_version_show: kernelver: Linux version 4.14.98 (builder@host)"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_version_show: modemver: +CGMR: BOOK-1"));
  // Each line of text is followed by an empty row, so the texts stand on every second row.
  EXPECT_TRUE(rows_show(2, {{CL_WHITE, "BB Chip: QL9863"},
                            {},
                            {CL_WHITE, "Android Version:9"},
                            {},
                            {CL_WHITE, "Linux version 4.14.98 (builder@host)"},
                            {},
                            {CL_WHITE, "+CGMR: BOOK-1"},
                            {}}));
}

TEST_F(InfoPages, ThePhoneInfoPageShowsRecordAddressesAndId) {
  linecheck_test::PhaseCheckRecord r;
  r.sn1 = "SN1-0001";
  r.sn2 = "SN2-0002";
  r.station_num = 3;
  r.stations = {"BBAT", "RFCAL", "MMI"};
  // Bit 1 belongs to the second station, which is why RFCAL is shown as failed and its two
  // neighbours as passed.
  r.item = 0b010;
  // The property holds the folder with its closing slash, and the record is read from the miscdata
  // file in it.
  root.set_property("ro.product.partitionpath", root.path("/dev/block/"));
  root.write_file("/dev/block/miscdata", linecheck_test::phase_check_bytes(r));
  // The lowest bit of the first byte marks a multicast address. 01 has it set, so the page shows
  // the address as invalid, while the Bluetooth address starting with 00 is accepted.
  root.write_file("/productinfo/wifimac.txt",
                  "01:22:33:44:55:66\n");  // odd: multicast
  root.write_file("/sys/class/misc/qelv_efuse_otp/uid", "uid: 7F00AA\n");
  root.write_file("/productinfo/btmac.txt", "00:11:22:aa:bb:cc\n");
  auto page = std::async(std::launch::async, test_phone_info_show);
  // This page waits through ui_wait_button, so its log line differs from that of the version page.
  ASSERT_TRUE(wait_for("ui_wait_button: mmitest waite key"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_phone_info_show: mmitest sn1=SN1-0001"));
  // No IMEI is provided here, so its two rows are there but empty.
  EXPECT_TRUE(rows_show(2, {{CL_WHITE, "SN:"},
                            {CL_GREEN, "SN1-0001"},
                            {CL_GREEN, "SN2-0002"},
                            {CL_WHITE, "IMEI:"},
                            {CL_GREEN, ""},
                            {CL_GREEN, ""},
                            {CL_WHITE, "Bluetooth Mac Address:"},
                            {CL_GREEN, "00:11:22:aa:bb:cc"},
                            {CL_WHITE, "Wifi Mac Address:"},
                            {CL_RED, "Invalid WIFI Mac"},  // odd: multicast
                            {CL_WHITE, "Phasecheck Result:"},
                            {CL_GREEN, "BBAT PASS"},
                            {CL_RED, "RFCAL FAILED"},
                            {CL_GREEN, "MMI PASS"},
                            {CL_WHITE, "UID:"},
                            {CL_GREEN, "7F00AA"},
                            {}}));
  keys.key(KEY_VOLUMEDOWN, 1);            // everything fits: back to the first line
  ASSERT_TRUE(wait_for("ui_wait_button: mmitest waite key", 2));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_phone_info_show: turn to the first page"));
  // Only this key ends the page; the volume key before it just moved the view.
  keys.key(KEY_VIR_FAIL, 1);
  EXPECT_EQ(page.get(), 0);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "test_phone_info_show: exist"));
  // The factory file was copied for the Wi-Fi stack all the same: being refused on the page does
  // not stop the copy.
  EXPECT_EQ(root.read_file("/data/misc/wifi/wifimac.txt"), "01:22:33:44:55:66\n");
}

}  // namespace
}  // namespace linecheck
