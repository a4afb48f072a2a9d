/*
 * Checks how the configuration text becomes the global tables of items, sensor names and keys.
 * Each test writes a text to the configuration path of a temporary root, runs parse_config on it,
 * then reads the tables, their counts and the captured log. The tables outlive a call, so tests
 * that parse twice also show that a new parse starts them afresh. Malformed, oversized and unknown
 * lines are covered along with the missing file.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <string>

#include "htest/handset_root.h"
#include "htest/log_capture.h"

namespace linecheck {
namespace {

class Config : public htest::HandsetTest {
 protected:
  // Replaces the whole file before parsing, so a test can call it repeatedly with unrelated texts.
  // Returns parse_config's own result: 0 when the text was read to its end, -1 when the parse
  // stopped or the file did not open.
  int parse(const std::string& text) {
    root.write_file(kConfigPath, text);
    return parse_config();
  }
  std::string conf_path() const { return root.path(kConfigPath); }
  htest::LogCapture log;
};

TEST_F(Config, ItemLinesGiveTheFlagsInLineOrder) {
  std::string text = "# items\n";
  // 64 items fill the table exactly. Every third id is supported, so a flag stored one entry off
  // would be noticed.
  for (int id = 0; id < 64; ++id) {
    text += std::to_string(id) + "\t" + std::to_string(id % 3 == 0 ? 1 : 0) + "\tcomment\n";
  }
  ASSERT_EQ(parse(text), 0);
  ASSERT_EQ(case_entry_count, 64);
  for (int id = 0; id < 64; ++id) {
    EXPECT_EQ(case_entries[id].id, id);
    EXPECT_EQ(case_entries[id].supported, id % 3 == 0 ? 1 : 0) << id;
  }
  // Out of order: entry n is the n-th line, whatever id it names.
  ASSERT_EQ(parse("7\t2\tx\n3\t0\tx\n0\t1\tx\n"), 0);
  // The count falls from 64 to 3, so entries of the earlier parse are not added to.
  ASSERT_EQ(case_entry_count, 3);
  EXPECT_EQ(case_entries[0].id, 7);
  // The flag is kept as the number written, not reduced to 0 or 1.
  EXPECT_EQ(case_entries[0].supported, 2);
  EXPECT_EQ(case_entries[1].supported, 0);
  EXPECT_EQ(case_entries[2].supported, 1);
}

TEST_F(Config, AnItemLineWithoutItsSecondTabStopsTheParse) {
  // The third line has a single tab. The two entries before it stay in the table, and the
  // well-formed line for item 6 after it is not read.
  EXPECT_EQ(parse("0\t1\tx\n1\t1\tx\n5\t1\n6\t1\tx\n"), -1);
  EXPECT_EQ(case_entry_count, 2);
  EXPECT_EQ(case_entries[1].supported, 1);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "parse_string_ptr: 1  is null!"));
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY",
              "parse_config: mmitest parse " + conf_path() + ",buffer=5\t1  return -1.  reload"));
}

TEST_F(Config, SensorLinesFillTheDeviceNameTable) {
  // The lines cover a doubled tab, which counts as one separator, a repeated type, an unknown
  // type, an 80-character name and a last line without a line feed.
  ASSERT_EQ(parse("sensor\t\tTs\tqelv-ts\n"
                  "sensor\tAcc\tfirst\n"
                  "sensor\tAcc\tsecond\n"
                  "sensor\tUnknown\tthing\n"
                  "sensor\tTemperature\t" +
                  std::string(80, 't') +
                  "\n"
                  "sensor\tHde\tlast-without-line-feed"),
            0);
  EXPECT_STREQ(sensor_names[SENSOR_TS], "qelv-ts");
  // The later of two lines for the same type wins.
  EXPECT_STREQ(sensor_names[SENSOR_ACC], "second");
  // Names are cut to 63 characters, which leaves the string its terminator.
  EXPECT_EQ(std::string(sensor_names[SENSOR_TEMPERATURE]), std::string(63, 't'));
  EXPECT_STREQ(sensor_names[SENSOR_HDE], "");
  EXPECT_STREQ(sensor_names[SENSOR_PXY], "");
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "parse_sensor_entries: sensor type = Ts; sensor name = qelv-ts"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "parse_sensor_entries: type:0, :qelv-ts"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "parse_sensor_entries: sensor type = Unknown; sensor name = thing"));
  // The unknown type is split and logged, but the record written on storing a name, such as
  // "type:0, :qelv-ts", does not appear for it.
  EXPECT_FALSE(log.has_containing("FACTORY", ":thing"));
}

TEST_F(Config, LinesOfNoKnownKindAreLoggedAndSkipped) {
  // The leading space alone makes the first line unknown, even though an item follows it. Unknown
  // lines do not end the parse, so the result is 0 and the item on the last line is still read.
  ASSERT_EQ(parse(" 3\t1\tx\n\nsensors\tTs\tx\nkeyboard\tPower\t116\nother\n0\t1\tx\n"), 0);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "parse_config: can't check line =  3\t1\tx"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "parse_config: can't check line = "));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "parse_config: can't check line = other"));
  ASSERT_EQ(case_entry_count, 1);
  EXPECT_EQ(case_entries[0].supported, 1);
  // "sensors" and "keyboard" begin with a known word and are read as such.
  EXPECT_STREQ(sensor_names[SENSOR_TS], "x");
  ASSERT_EQ(key_info_count, 1);
  EXPECT_STREQ(key_infos[0].name, "Power");
}

TEST_F(Config, KeyLinesFillTheKeyTableWithLabels) {
  ASSERT_EQ(parse("key\tMenu\t139\n"
                  "key\tVolumeDown\t114\n"
                  "key\tJoystick\t300\n"
                  "key\t" +
                  std::string(70, 'k') +
                  "\t9999999999999\n"
                  "key\tPound\t523"),
            0);
  ASSERT_EQ(key_info_count, 5);
  EXPECT_EQ(key_infos[0].key, 139);
  EXPECT_STREQ(key_infos[0].label, "菜单键");
  EXPECT_EQ(key_infos[0].pressed, 0);
  EXPECT_STREQ(key_infos[1].label, "音量下键");
  EXPECT_STREQ(key_infos[2].name, "Joystick");
  // A key name without a known label still gets its entry, with an empty label.
  EXPECT_STREQ(key_infos[2].label, "");
  EXPECT_EQ(std::string(key_infos[3].name), std::string(63, 'k'));
  // 9999999999 does not fit 32 bits; less 2 * 2^32 it leaves 1410065407.
  EXPECT_EQ(key_infos[3].key, static_cast<int>(int64_t{9999999999}));  // ten digits, then cut
  EXPECT_EQ(key_infos[4].key, 0);  // a last line without a line feed has no code
  EXPECT_STREQ(key_infos[4].label, "#");
  ASSERT_NE(find_key_info("Menu"), nullptr);
  EXPECT_EQ(find_key_info("Menu")->key, 139);
  EXPECT_EQ(find_key_info("Home"), nullptr);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "parse_key_entries: key_info[0].key:Menu,key_info[0].key:139"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "parse_key_entries: invalid key"));
  // As with items, a key line lacking its second tab fails the whole parse.
  EXPECT_EQ(parse("key\tMenu\n"), -1);
}

TEST_F(Config, TablesNeverOverflow) {
  std::string text;
  // 70 items and 140 keys exceed the tables' 64 and 128 entries. The surplus is dropped without
  // failing the parse, and the first lines are the ones kept, so the last key entry is K127.
  for (int i = 0; i < 70; ++i) text += std::to_string(i) + "\t1\tx\n";
  for (int i = 0; i < 140; ++i)
    text += "key\tK" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
  text += "99999999999999\t300\tx\n";
  ASSERT_EQ(parse(text), 0);
  EXPECT_EQ(case_entry_count, 64);
  EXPECT_EQ(case_entries[63].id, 63);
  EXPECT_EQ(key_info_count, 128);
  EXPECT_STREQ(key_infos[127].name, "K127");
}

TEST_F(Config, AMissingFileLeavesNothingConfigured) {
  // Puts something in each table first; otherwise the empty tables below would not prove that a
  // failed open clears them.
  ASSERT_EQ(parse("0\t1\tx\nkey\tMenu\t139\nsensor\tTs\tts\n"), 0);
  root.write_file("/system/etc/other", "");
  std::filesystem::remove(conf_path());
  EXPECT_EQ(parse_config(), -1);
  EXPECT_EQ(case_entry_count, 0);
  EXPECT_EQ(key_info_count, 0);
  EXPECT_STREQ(sensor_names[SENSOR_TS], "");
  EXPECT_TRUE(
      log.has_containing("FACTORY", "parse_config: mmitest open " + conf_path() + " failed! "));
  const auto records = log.records();
  // Stops the test here on an empty log, since back() on an empty vector is undefined.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().prio, htest::kError);
}

TEST_F(Config, LongLinesArriveInPieces) {
  // A 300-byte comment: its second piece is a line of no known kind.
  ASSERT_EQ(parse("#" + std::string(299, 'c') + "\n0\t1\tx\n"), 0);
  EXPECT_TRUE(log.has_containing("FACTORY", "can't check line = ccc"));
  // The item after the long comment is still read from its own start.
  EXPECT_EQ(case_entry_count, 1);
}

}  // namespace
}  // namespace linecheck
