#include "frame.h"
#include <gtest/gtest.h>
TEST(Frame, Crc) { const uint8_t d[] = "123456789"; EXPECT_EQ(skybridge::crc16_xmodem(d, 9), 0x31C3); }
