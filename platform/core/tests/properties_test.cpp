/*
 * Checks the property store, which keeps its entries as key=value lines in /properties under the
 * root. Tests write that file directly or through property_set and read it back through the
 * fixture's get, which also checks the returned length against the string on each call.
 */
#include "platform/properties.h"

#include "htest/handset_root.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

// "k<t>.<i>", built by appending (GCC 12 warns falsely about overlapping copies in the chained
// operator+ of the optimised build).
std::string key_of(int t, int i) {
  std::string key = "k";
  key += std::to_string(t);
  key += '.';
  key += std::to_string(i);
  return key;
}

class Properties : public htest::HandsetTest {
 protected:
  std::string get(const char* key, const char* def = nullptr) {
    char value[PROPERTY_VALUE_MAX];
    const int n = property_get(key, value, def);
    EXPECT_EQ(n, static_cast<int>(std::string(value).size()));
    return value;
  }
};

TEST_F(Properties, MissingFileGivesTheDefault) {
  EXPECT_EQ(get("ro.radio.modemtype", "w"), "w");
  EXPECT_EQ(get("ro.radio.modemtype"), "");
}

TEST_F(Properties, ReadsTheFileAfreshOnEveryGet) {
  root.write_file("/properties", "# comment\nro.a=1\nignored line\nro.b=x=y\n");
  // A line is split at its first equals sign, so ro.b keeps "x=y" as its value. Lines without one
  // are skipped.
  EXPECT_EQ(get("ro.a"), "1");
  EXPECT_EQ(get("ro.b"), "x=y");
  root.set_property("ro.a", "2");
  EXPECT_EQ(get("ro.a"), "2");
  root.write_file("/properties", "ro.a=3\nro.a=4\n");
  EXPECT_EQ(get("ro.a"), "4");  // the last line of a key wins
}

TEST_F(Properties, SetThenGetAndReplace) {
  EXPECT_EQ(property_set("persist.modem.w.nvp", "/nvitem/"), 0);
  EXPECT_EQ(property_set("ro.other", "v"), 0);
  EXPECT_EQ(property_set("persist.modem.w.nvp", "/changed/"), 0);
  EXPECT_EQ(get("persist.modem.w.nvp"), "/changed/");
  EXPECT_EQ(get("ro.other"), "v");
  // Replacing a value keeps the key's place in the file: the entry set first is still the first
  // line.
  EXPECT_EQ(root.read_file("/properties"), "persist.modem.w.nvp=/changed/\nro.other=v\n");
}

TEST_F(Properties, KeyAndValueLimits) {
  // The longest accepted key has 31 characters and the longest value 91; one more of either is
  // refused, not cut.
  const std::string key31(31, 'k'), key32(32, 'k');
  const std::string value91(91, 'v'), value92(92, 'v');
  EXPECT_EQ(property_set(key31.c_str(), value91.c_str()), 0);
  EXPECT_EQ(get(key31.c_str()), value91);
  EXPECT_EQ(property_set(key32.c_str(), "x"), -1);
  EXPECT_EQ(property_set("k", value92.c_str()), -1);
  EXPECT_EQ(property_set("", "x"), -1);
  // An equals sign in the key or a newline in the value would change how the stored line is read
  // back, so both are refused.
  EXPECT_EQ(property_set("a=b", "x"), -1);
  EXPECT_EQ(property_set("k", "line\nbreak"), -1);
  // The refused calls above must not have stored anything under this key.
  EXPECT_EQ(get("k", "unset"), "unset");

  // A longer value put in the file by hand is cut to the limit, never overflowing the buffer.
  root.set_property("long", std::string(200, 'L'));
  EXPECT_EQ(get("long"), std::string(91, 'L'));
  EXPECT_EQ(get("long", std::string(200, 'd').c_str()), std::string(91, 'L'));
  // A default is cut to 91 characters just like a stored value.
  EXPECT_EQ(get("missing", std::string(200, 'd').c_str()), std::string(91, 'd'));
}

// All 160 keys (8 threads x 20) share one file. If two setters each read it and wrote it back
// without excluding the other, the later write would drop the earlier key.
TEST_F(Properties, ConcurrentSettersLoseNoKey) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        const std::string key = key_of(t, i);
        EXPECT_EQ(property_set(key.c_str(), std::to_string(i).c_str()), 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 20; ++i) {
      const std::string key = key_of(t, i);
      EXPECT_EQ(get(key.c_str()), std::to_string(i));
    }
  }
}
