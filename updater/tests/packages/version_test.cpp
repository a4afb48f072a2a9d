/*
 * Checks version parsing, printing and ordering with tables of text. Valid rows are compared part
 * by part and then printed back, and faulty rows must yield the exact error text. The ordering
 * test parses its strings through a small helper and compares neighbours in an ascending list,
 * followed by pairs that differ in build metadata.
 */
#include "version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace updater {
namespace {

// Pre-release parts are numbers or text, which matters for ordering. Build parts are always text,
// so "001" keeps its zeros.
struct ValidVersion {
  std::string text;
  std::string canonical;
  std::uint64_t major, minor, patch;
  std::vector<Identifier> pre;
  std::vector<std::string> build;
};

// Surrounding whitespace is dropped, and the largest major number is the 64-bit maximum.
TEST(Version, ValidFormsParseToTheirParts) {
  const std::vector<ValidVersion> cases = {
      {"1.2.3", "1.2.3", 1, 2, 3, {}, {}},
      {"  1.2.3 \t\n", "1.2.3", 1, 2, 3, {}, {}},
      {"0.0.0", "0.0.0", 0, 0, 0, {}, {}},
      {"1.0.0-alpha", "1.0.0-alpha", 1, 0, 0, {std::string("alpha")}, {}},
      {"1.0.0-alpha.1", "1.0.0-alpha.1", 1, 0, 0, {std::string("alpha"), std::uint64_t{1}}, {}},
      {"1.0.0-0.3.7",
       "1.0.0-0.3.7",
       1,
       0,
       0,
       {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{7}},
       {}},
      {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--", 1, 0, 0, {std::string("x-y-z"), std::string("--")}, {}},
      {"1.0.0+20130313144700", "1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85",
       "1.0.0-beta+exp.sha.5114f85",
       1,
       0,
       0,
       {std::string("beta")},
       {"exp", "sha", "5114f85"}},
      {"1.0.0+001", "1.0.0+001", 1, 0, 0, {}, {"001"}},
      {"18446744073709551615.0.0", "18446744073709551615.0.0", UINT64_MAX, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto version = parse_version(c.text, &error);
    ASSERT_TRUE(version) << error;
    EXPECT_EQ(version->major, c.major);
    EXPECT_EQ(version->minor, c.minor);
    EXPECT_EQ(version->patch, c.patch);
    EXPECT_EQ(version->pre, c.pre);
    // Compared separately because equality of versions ignores the build part.
    EXPECT_EQ(version->build, c.build);
    EXPECT_EQ(to_string(*version), c.canonical);
  }
}

// The text shows how far parsing got. A bad pre-release is left over whole, as in "-01", where a
// leading zero is not allowed; in "-beta_1" the valid "-beta" is consumed and only "_1" remains.
// 18446744073709551616 is one above the 64-bit maximum.
TEST(Version, FaultsGiveTheirTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Error parsing major identifier"},
      {"a.b.c", "Error parsing major identifier"},
      {"01.2.3", "Error parsing major identifier"},
      {"18446744073709551616.0.0", "Error parsing major identifier"},
      {"1", "Expected dot"},
      {"1.2", "Expected dot"},
      {"1-2.3", "Expected dot"},
      {"1..3", "Error parsing minor identifier"},
      {"1.02.3", "Error parsing minor identifier"},
      {"1.2.", "Error parsing patch identifier"},
      {"1.2.x", "Error parsing patch identifier"},
      {"1.2.03", "Error parsing patch identifier"},
      {"1.2.3.4", "Extra junk after valid version: .4"},
      {"1.2.3 beta", "Extra junk after valid version:  beta"},
      {"1.2.3-", "Extra junk after valid version: -"},
      {"1.2.3-a..b", "Extra junk after valid version: -a..b"},
      {"1.2.3-01", "Extra junk after valid version: -01"},
      {"1.2.3+", "Extra junk after valid version: +"},
      {"1.2.3-beta_1", "Extra junk after valid version: _1"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(parse_version(text, &error));
    EXPECT_EQ(error, expected);
  }
}

// Text that does not parse records a failure and yields a default Version, so the caller's
// comparison still runs.
Version v(const std::string& text) {
  auto version = parse_version(text);
  EXPECT_TRUE(version) << text;
  return version.value_or(Version{});
}

// Numeric parts compare by value, so beta.2 is below beta.11. A number is below text, a longer
// list is above its own prefix, and a pre-release is below its release.
TEST(Version, PrecedenceFollowsTheReleaseAndPreReleaseRules) {
  // Each is lower than the next.
  const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                              "1.1.0",       "1.10.0",        "2.0.0",
                                              "10.0.0"};
  // Thirteen versions give twelve neighbouring pairs; stopping at i + 1 keeps the second index in
  // range.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1]));
    EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
    EXPECT_NE(v(ascending[i]), v(ascending[i + 1]));
  }
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(v("1.0.0-rc.1+a"), v("1.0.0-rc.1"));
  // Even a large number stays below text.
  EXPECT_LT(v("1.0.0-999"), v("1.0.0-a"));
}

}  // namespace
}  // namespace updater
