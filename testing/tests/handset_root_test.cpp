/*
 * Checks that set_failures() replaces the earlier list: two entries, then one, then none, which
 * leaves the file in place but empty.
 */
#include "htest/handset_root.h"

#include <gtest/gtest.h>

TEST(HandsetRoot, TheFailureListIsReplacedAsAWhole) {
  htest::HandsetRoot root;
  root.set_failures({"mount EBUSY", "adf0.buffer1"});
  EXPECT_EQ(root.read_file("/.platform/fail"), "mount EBUSY\nadf0.buffer1\n");
  root.set_failures({"wifi_load_driver"});
  EXPECT_EQ(root.read_file("/.platform/fail"), "wifi_load_driver\n");
  root.set_failures({});
  EXPECT_TRUE(root.exists("/.platform/fail"));
  EXPECT_EQ(root.read_file("/.platform/fail"), "");
}
