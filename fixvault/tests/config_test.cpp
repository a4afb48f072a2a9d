/*
 * Runs nv_read_config in the test process against properties of a simulated handset. One test
 * follows a good configuration through to names, paths, log lines and partition table; the other
 * breaks one item at a time and expects the matching message. Both start from nvtest::configure
 * and overwrite single properties afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "nv_config.h"
#include "nv_support.h"

namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

// last_line is compared only when result is 0, so a row that succeeds leaves it empty.
struct ConfigCase {
  const char* name;
  Props changes;  // applied over a good configuration; an empty value removes nothing but is ""
  int result;
  std::string last_line;
};

class NvConfigTest : public htest::HandsetTest {};

TEST_F(NvConfigTest, GoodConfigurationBuildsNamesPathsAndTable) {
  nvtest::configure(root);
  // Size properties are hexadecimal without a prefix: "20000" is 0x20000 bytes, or 256 sectors of
  // 512.
  root.set_property("ro.modem.w.fixnv_size", "20000");
  htest::LogCapture log;
  ASSERT_EQ(nv_read_config(), 1);
  const std::string dir = root.path("/block/");
  EXPECT_STREQ(g_nv_config.ro_prefix, "ro.modem.w");
  EXPECT_STREQ(g_nv_config.persist_prefix, "persist.modem.w");
  EXPECT_EQ(g_nv_config.fixnv_size, 0x20000u);
  EXPECT_EQ(g_nv_config.fixnv_size / 512, 256u);
  EXPECT_EQ(g_nv_config.runnv_size, nvtest::kRunnvSize);
  EXPECT_EQ(std::string(g_nv_config.channel_path), nvtest::channel_path(root));
  EXPECT_EQ(std::string(g_nv_config.fixnv_origin), dir + "nv_fixnv1");
  EXPECT_EQ(std::string(g_nv_config.fixnv_backup), dir + "nv_fixnv2");
  EXPECT_EQ(std::string(g_nv_config.runnv_origin), dir + "nv_runtimenv1");
  EXPECT_EQ(std::string(g_nv_config.runnv_backup), dir + "nv_runtimenv2");
  const std::vector<std::string> lines = {
      ": modem_type w",
      ": ro_prop ro.modem.w",
      ": persist_prop persist.modem.w",
      ": channel_char ro.modem.w.nv",
      ": channel_path " + nvtest::channel_path(root) + " ",
      ": fixnv_property is ro.modem.w.fixnv_size fixnv 20000",
      ": fixnv_size 20000",
      ": runnv_property is ro.modem.w.runnv_size runnv 2000",
      ": runnv_size 2000",
      ": partition_path " + dir,
      ": path_char persist.modem.w.nvp nvp nv_",
      ": fixnv_ori_path " + dir + "nv_fixnv1 fixnv_bak_path " + dir + "nv_fixnv2",
      ": runnv_ori_path " + dir + "nv_runtimenv1 runnv_bak_path " + dir + "nv_runtimenv2",
  };
  // Priority 3 is the platform's debug level.
  for (const auto& line : lines) EXPECT_TRUE(log.has(3, "NVITEM", line)) << line;

  NvPartitionEntry* table = nv_init_partition_table();
  EXPECT_EQ(table[0].id, 1u);
  EXPECT_EQ(table[0].size, 0x20000u);
  EXPECT_EQ(std::string(table[0].backup), dir + "nv_fixnv2");
  EXPECT_EQ(table[1].id, 2u);
  EXPECT_EQ(std::string(table[1].origin), dir + "nv_runtimenv1");
  // Id 0 is NV_PART_END, the mark at which loops over the table stop.
  EXPECT_EQ(table[2].id, 0u);
  // The result is a row index and not an id, so partition 2 is found at 1.
  EXPECT_EQ(nv_find_partition(2), 1);
  EXPECT_EQ(nv_find_partition(3), -1);
  // The row is formatted here with the same padding as expected in the log: %8x fills with spaces,
  // so the size appears as 0x, three spaces and 20000.
  char row0[512];
  snprintf(row0, sizeof row0, ": i = 0\t0x1\t%32s\t%32s\t0x%8x", table[0].origin, table[0].backup,
           0x20000);
  EXPECT_TRUE(log.has(3, "NVITEM", row0));
}

TEST_F(NvConfigTest, MissingOrBadItemsFailWithTheirMessage) {
  // The directory has 81 characters with its slash. With 13 for the nvp value and 6 for "fixnv1" a
  // path has 100, which leaves no room for the terminator in NV_PATH_MAX. With 12 it has 99 and
  // just fits, while "runtimenv1" brings the other path to 103.
  const std::string long_dir(80, 'd');
  // Sizes are hexadecimal here too: 1001 is one byte over a sector boundary, 400200 one sector
  // above 4 MB, and 400000 exactly the 8192 sectors allowed. A modem type of 11 characters makes
  // "ro.modem." 20 long, one too many for ro_prefix with its terminator, while persist_prefix
  // still has room.
  const ConfigCase cases[] = {
      {"no modem type", {{"ro.radio.modemtype", ""}}, 0, ": invalid modem_type"},
      {"no channel", {{"ro.modem.w.nv", ""}}, 0, ": invalid channel_path "},
      {"no fixnv size", {{"ro.modem.w.fixnv_size", ""}}, 0, ": invalid ro.modem.w.fixnv_size"},
      {"no runnv size", {{"ro.modem.w.runnv_size", ""}}, 0, ": ro.modem.w.runnv_size"},
      {"no nvp", {{"persist.modem.w.nvp", ""}}, 0, ": invalid ro.modem.w.nvp  "},
      {"fixnv not whole sectors",
       {{"ro.modem.w.fixnv_size", "1001"}},
       0,
       ": fixnv_size 1001 is not a whole number of sectors up to 4MB"},
      {"runnv above 4 MB",
       {{"ro.modem.w.runnv_size", "400200"}},
       0,
       ": runnv_size 400200 is not a whole number of sectors up to 4MB"},
      {"4 MB exactly is fine", {{"ro.modem.w.runnv_size", "400000"}}, 1, ""},
      {"fixnv path too long",
       {{"ro.product.partitionpath", "/" + long_dir},
        {"persist.modem.w.nvp", std::string(13, 'n')}},
       0,
       ": fixnv path too long! check it "},
      {"fixnv fits, runnv too long",
       {{"ro.product.partitionpath", "/" + long_dir},
        {"persist.modem.w.nvp", std::string(12, 'n')}},
       0,
       ": runnv path too long! check it "},
      {"modem type of 11 characters leaves the ro prefix empty",
       {{"ro.radio.modemtype", "abcdefghijk"}},
       0,
       ": invalid channel_path "},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the good values back, since the one before has overwritten some.
    nvtest::configure(root);
    for (const auto& [key, value] : c.changes) root.set_property(key, value);
    // Capturing starts after the properties are set, so the records come from nv_read_config.
    htest::LogCapture log;
    EXPECT_EQ(nv_read_config(), c.result);
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    if (c.result == 0) {
      // The message must be the last record, which also shows that reading stops at the first bad
      // item.
      EXPECT_EQ(records.back().text, c.last_line);
    }
    for (const auto& r : records) EXPECT_EQ(r.prio, 3);
  }
}

}  // namespace
