/*
 * Writes four lines to a temporary file, checks how read_log_file() splits them and then tries the
 * search helpers on the result.
 */
#include "htest/log_capture.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>

TEST(ReadLogFile, ParsesRecordsAndKeepsOddLines) {
  const std::string path = ::testing::TempDir() + "/log_file_test.log";
  {
    std::ofstream out(path);
    // The lines probe the split: a ": " inside the text, a tag containing "::", a line with no
    // number, and a record whose text is empty after the blank.
    out << "3 NVITEM: nv_main: channel open\n"
        << "6 updater::config: Error: x: y\n"
        << "not a record\n"
        << "4 empty: \n";
  }
  const auto records = htest::read_log_file(path);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (htest::LogRecord{3, "NVITEM", "nv_main: channel open"}));
  EXPECT_EQ(records[1], (htest::LogRecord{6, "updater::config", "Error: x: y"}));
  EXPECT_EQ(records[2], (htest::LogRecord{-1, "", "not a record"}));
  EXPECT_EQ(records[3], (htest::LogRecord{4, "empty", ""}));
  EXPECT_TRUE(htest::has_record(records, 6, "updater::config", "Error: x: y"));
  EXPECT_EQ(htest::count_text(records, "NVITEM", "nv_main: channel open"), 1u);
  EXPECT_TRUE(htest::has_text_containing(records, "NVITEM", "channel"));
  std::remove(path.c_str());
}
