// The two text checks the encoders share: MAC address texts and integer texts.
#include "encoders.h"
#include "fake_driver.h"

#include <gtest/gtest.h>

namespace ostrel_test {
namespace {

// Just the first six parts count: "zz:999" after them and the x in "6x" are ignored. Among the
// six, an empty, negative or non-hex part fails, as does 100, which is 256 in hex.
TEST(ParseMacText, AcceptsSixOrMorePartsOfHexNumbersBelow256) {
  struct Case {
    const char* text;
    int result;
    // Null where the parse fails: what mac then holds is not checked.
    const char* bytes;
  };
  const Case cases[] = {
      {"00:11:22:33:44:55", 0, "00 11 22 33 44 55"},
      {"a:B:0xc: d:e0:FF", 0, "0A 0B 0C 0D E0 FF"},
      {"1:2:3:4:5:6:zz:999", 0, "01 02 03 04 05 06"},
      {"1:2:3:4:5:6x", 0, "01 02 03 04 05 06"},
      {"1:2:3:4:5", -1, nullptr},
      {"1:2:3:4:5:", -1, nullptr},
      {"1:2:3:4:100:6", -1, nullptr},
      {"1:2:-1:4:5:6", -1, nullptr},
      {"1:2:q:4:5:6", -1, nullptr},
      {"", -1, nullptr},
  };
  for (const Case& c : cases) {
    uint8_t mac[6] = {};
    EXPECT_EQ(parse_mac_text(mac, c.text), c.result) << c.text;
    if (c.bytes != nullptr) {
      EXPECT_EQ(hex_text(Bytes(mac, mac + 6)), c.bytes) << c.text;
    }
  }
}

TEST(IsIntegerText, AnOptionalSignAndDigitsOnly) {
  // A lone sign passes too, so true does not promise a digit.
  for (const char* text : {"0", "123", "+7", "-42", "+", "-"})
    EXPECT_TRUE(is_integer_text(text)) << text;
  // The leading space and 0x prefix that MAC parts may have are refused here.
  for (const char* text : {"1a", " 1", "1 ", "--1", "0x10", "1.5", "+-1"}) {
    EXPECT_FALSE(is_integer_text(text)) << text;
  }
}

}  // namespace
}  // namespace ostrel_test
