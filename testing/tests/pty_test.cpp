/*
 * Exercises a pseudo-terminal pair from both ends: the master side goes through the helper, while
 * the device side uses plain reads and writes on a descriptor.
 */
#include "htest/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace std::chrono_literals;

// Raw mode: every byte value passes both ways unchanged, with no echo and no line editing.
TEST(PtyPair, PassesAllByteValuesUnchanged) {
  htest::PtyPair pty;
  // O_NOCTTY keeps this terminal from becoming the test process's controlling terminal. Opening it
  // before close_slave() keeps the device side open throughout.
  const int dev = open(pty.slave_name().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(dev, 0);
  pty.close_slave();

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  ASSERT_TRUE(pty.write_master(all));
  std::string got;
  char buf[512];
  // One read may return fewer than the 256 bytes.
  while (got.size() < all.size()) {
    const ssize_t n = read(dev, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, all);

  ASSERT_EQ(write(dev, "\x7e\x7d\r\n", 4), 4);
  EXPECT_EQ(pty.read_master(4, 2s), "\x7e\x7d\r\n");
  EXPECT_EQ(pty.read_master_available(50ms), "");  // nothing echoed
  close(dev);
}

TEST(PtyPair, ReadTimesOutWithWhatCame) {
  htest::PtyPair pty;
  ASSERT_EQ(write(pty.slave(), "ab", 2), 2);
  EXPECT_EQ(pty.read_master(10, 100ms), "ab");
}
