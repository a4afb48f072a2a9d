/*
 * Checks how the factory's station record and the chip's unique id are read and turned into text.
 * Most tests build a record, write its bytes to the miscdata file, and call checkPhaseValue()
 * first, since the serial numbers and station lines are taken from what it loaded. The record
 * versions differ in the sizes of their fields, so the tests fill fields to the brim to show where
 * each one ends. Damaged records and ids must give fixed replacement texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "info/info.h"
#include "phase_check_record.h"

namespace linecheck {
namespace {

using linecheck_test::phase_check_bytes;
using linecheck_test::PhaseCheckRecord;

// The colour numbers are written out here, so a change of the values in the code under test makes
// these tests fail.
constexpr int kWhite = 0, kRed = 2, kGreen = 4;

class PhaseCheck : public htest::HandsetTest {
 protected:
  void write_record(const std::string& bytes) {
    // The closing slash matters: the file name is joined directly to this value.
    root.set_property("ro.product.partitionpath", root.path("/dev/block/by-name/"));
    root.write_file("/dev/block/by-name/miscdata", bytes);
  }
  static std::string sn1() {
    // Room for the longest serial number used here, 64 characters, and its closing NUL.
    char text[80];
    getSn1(text, sizeof text);
    return text;
  }
  static std::string sn2() {
    char text[80];
    getSn2(text, sizeof text);
    return text;
  }
  htest::LogCapture log;
};

TEST_F(PhaseCheck, Version09StationsPassFailAndNotTested) {
  PhaseCheckRecord r;
  r.sn1 = std::string(24, 'A');  // a full field: no NUL in the record
  r.sn2 = "SN2-0001";
  r.station_num = 3;
  r.stations = {"BBAT", "RFCAL", "MMI"};
  // Bit i stands for station i in both masks. A bit in test_sign means not tested and a bit in
  // item means failed, so 0b100 marks MMI, 0b010 marks RFCAL, and BBAT, with neither, passed.
  r.test_sign = 0b100;
  r.item = 0b010;
  write_record(phase_check_bytes(r));
  ASSERT_EQ(checkPhaseValue(), 1);
  EXPECT_EQ(phase_check.sn_len, 24);
  EXPECT_EQ(sn1(), std::string(24, 'A'));
  EXPECT_EQ(sn2(), "SN2-0001");
  const std::vector<page_line> lines = getTestsAndResult();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "BBAT PASS\n");
  EXPECT_EQ(lines[0].color, kGreen);
  EXPECT_EQ(lines[1].text, "RFCAL FAILED\n");
  EXPECT_EQ(lines[1].color, kRed);
  EXPECT_EQ(lines[2].text, "MMI NOT TEST\n");
  EXPECT_EQ(lines[2].color, kWhite);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "checkPhaseValue: mmitest phase_check=Valid"));
  // The four bytes 54 4b 30 39 are the characters TK09.
  EXPECT_TRUE(log.has_containing("FACTORY", "checkPhaseValue: mmitest magic: 0x544b3039!;"));
}

TEST_F(PhaseCheck, Version15ShowsAtMostTwentyStations) {
  PhaseCheckRecord r;
  r.magic = "TK15";
  r.sn1 = std::string(64, 'B');
  r.sn2 = "";
  r.station_num = 25;
  // Longer than the field on purpose: STATION19 and eight X make 17 characters, of which 15 are
  // kept.
  for (int i = 0; i < 25; ++i) r.stations.push_back("STATION" + std::to_string(i) + "XXXXXXXX");
  write_record(phase_check_bytes(r));
  ASSERT_EQ(checkPhaseValue(), 1);
  EXPECT_EQ(sn1(), std::string(64, 'B'));
  // An empty serial number is reported by a fixed text instead of an empty string.
  EXPECT_EQ(sn2(), "Invalid sn2");
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "getSn2: mmitest out of sn22"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "getSn1: mmitest out of sn13"));
  const std::vector<page_line> lines = getTestsAndResult();
  // The record claims 25 stations, but the list stops at 20.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[19].text, "STATION19XXXXXX PASS\n");  // 15 bytes, the field's whole
}

TEST_F(PhaseCheck, Version05AndTheTwentiethNameEndAtTheirFields) {
  PhaseCheckRecord r{.magic = "TK05",
                     .sn1 = "x1",
                     .sn2 = "",
                     .station_num = 20,
                     .stations = {},
                     .test_sign = 0xFFFF,
                     .item = 0};
  // In this version a name has ten bytes: NAME0 and six z make eleven characters, and the last z
  // is cut off.
  for (int i = 0; i < 20; ++i) r.stations.push_back("NAME" + std::to_string(i) + "zzzzzz");
  write_record(phase_check_bytes(r));
  ASSERT_EQ(checkPhaseValue(), 1);
  EXPECT_EQ(sn1(), "x1");
  const std::vector<page_line> lines = getTestsAndResult();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0].text, "NAME0zzzzz NOT TEST\n");
  EXPECT_EQ(lines[19].text, "NAME19 PASS\n");  // six bytes before the flags; bit 19 is clear
}

TEST_F(PhaseCheck, UnusableRecordsShowInvalid) {
  PhaseCheckRecord good;
  good.sn1 = "SN1";
  good.station_num = 1;
  good.stations = {"A"};
  PhaseCheckRecord bad_names = good;
  bad_names.stations = {"#A"};
  PhaseCheckRecord bad_sn = good;
  bad_sn.sn1 = "-SN1";
  // The valid column is the return value of checkPhaseValue(), which depends on the magic and not
  // on the rest: a file cut to 54 bytes still gives 1 and its serial number, but no stations. A
  // bad first character spoils only its own part, so a bad serial number leaves the station line
  // intact.
  const struct {
    const char* name;
    std::string bytes;
    int valid;
    std::string sn1;
    std::string first_line;
  } cases[] = {
      {"bad magic", std::string("KT09") + phase_check_bytes(good).substr(4), 0, "Invalid sn1",
       "NOT TEST"},
      {"short file", phase_check_bytes(good).substr(0, 54), 1, "SN1", "NOT TEST"},
      {"empty file", "", 0, "Invalid sn1", "NOT TEST"},
      {"bad first station", phase_check_bytes(bad_names), 1, "SN1", "NOT TEST"},
      {"bad first sn character", phase_check_bytes(bad_sn), 1, "Invalid sn1", "A PASS\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_record(c.bytes);
    EXPECT_EQ(checkPhaseValue(), c.valid);
    EXPECT_EQ(sn1(), c.sn1);
    const auto lines = getTestsAndResult();
    // Even an unusable record gives one line, and the check must stop here before that line is
    // read.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, c.first_line);
  }
  // The last record is still on disk, but without the folder it cannot be found. The replacement
  // line is red, unlike the white of a station not yet tested.
  root.set_property("ro.product.partitionpath", "");
  EXPECT_EQ(checkPhaseValue(), 0);
  EXPECT_EQ(getTestsAndResult()[0].color, kRed);
}

TEST_F(PhaseCheck, UniqueIdFromEitherFile) {
  const std::string first = "/sys/class/misc/qelv_efuse_otp/uid";
  const std::string second = "/sys/class/misc/qelv_otp_ap_efuse/uid";
  // Five characters of label and 60 digits put the line feed at index 65, beyond the 50 bytes
  // searched.
  const std::string long_id = "uid: " + std::string(60, '7') + "\n";
  // The id starts two characters after the colon, whatever the first of them is: "chip:xZ99" gives
  // Z99. It ends before the line feed, and without a colon or a line feed the result is Invalid.
  const struct {
    const char* name;
    const char* first;  // nullptr: no file
    const char* second;
    std::string uid;
  } cases[] = {
      {"first file", "uid: 0A1B2C3D\nrest\n", "uid: FFFF\n", "0A1B2C3D"},
      {"second file", nullptr, "chip:xZ99\n", "Z99"},
      {"no files", nullptr, nullptr, "Invalid"},
      {"no colon", "0A1B2C3D\n", nullptr, "Invalid"},
      {"no line feed", "uid: 0A1B2C3D", nullptr, "Invalid"},
      {"colon last", "uid:", nullptr, "Invalid"},
      {"not a letter or digit", "uid: -1\n", nullptr, "Invalid"},
      {"line feed past 50 bytes", long_id.c_str(), nullptr, "Invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left; removing a file that does not exist is no error.
    // Without this the rows with no file would read the old ones.
    std::filesystem::remove(root.path(first));
    std::filesystem::remove(root.path(second));
    if (c.first != nullptr) root.write_file(first, c.first);
    if (c.second != nullptr) root.write_file(second, c.second);
    char uid[64];
    getUid(uid, sizeof uid);
    EXPECT_EQ(std::string(uid), c.uid);
  }
}

}  // namespace
}  // namespace linecheck
