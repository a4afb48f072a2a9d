/*
 * Checks version requirements through tables: each row is parsed and then either matched against a
 * version, compared with an error text, or printed back. The matching tests share one helper,
 * which parses both sides and compares the verdict with the expected one. The tables cover
 * operators on full and partial versions, wildcards and comma lists, and the stricter rule for
 * pre-releases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "version.h"

namespace updater {
namespace {

struct MatchCase {
  std::string requirement;
  std::string version;
  bool matches;
};

// The ASSERT lines leave only this helper, so a row that does not parse ends its own table while
// the calling test goes on. The trace names the failing row, since all rows share the same check
// lines.
void check_matches(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.requirement + "' on " + c.version);
    std::string error;
    auto requirement = parse_requirement(c.requirement, &error);
    ASSERT_TRUE(requirement) << error;
    auto version = parse_version(c.version);
    ASSERT_TRUE(version);
    EXPECT_EQ(matches(*requirement, *version), c.matches);
  }
}

// A partial version stands for its whole range. "=1.2" takes 1.2.9, and "<=1.2" does too, while
// ">1.2" refuses 1.2.9 and begins at 1.3.0. "<1.2" ends below 1.2.0, so 1.2.5 is out.
TEST(Requirement, ComparisonOperators) {
  check_matches({
      {"=1.2.3", "1.2.3", true},
      {"=1.2.3", "1.2.4", false},
      {"=1.2", "1.2.9", true},
      {"=1.2", "1.3.0", false},
      {"=1", "1.9.9", true},
      {"=1", "2.0.0", false},
      {"=1.2.3-rc.1", "1.2.3-rc.1", true},
      {"=1.2.3-rc.1", "1.2.3", false},
      {">1.2.3", "1.2.4", true},
      {">1.2.3", "1.2.3", false},
      {">1.2.3", "1.2.2", false},
      {">1.2", "1.3.0", true},
      {">1.2", "1.2.9", false},
      {">1", "2.0.0", true},
      {">1", "1.9.9", false},
      {">1.2.3-rc.1", "1.2.3", true},
      {">1.2.3-rc.1", "1.2.3-rc.2", true},
      {">1.2.3-rc.2", "1.2.3-rc.1", false},
      {">=1.2.3", "1.2.3", true},
      {">=1.2.3", "1.2.2", false},
      {">=1.2", "1.2.0", true},
      {">=1", "0.9.9", false},
      {">= 1.2.3", "2.0.0", true},
      {"<1.2.3", "1.2.2", true},
      {"<1.2.3", "1.2.3", false},
      {"<1.2", "1.1.9", true},
      {"<1.2", "1.2.5", false},
      {"<1", "0.9.0", true},
      {"<1", "1.0.0", false},
      {"<=1.2.3", "1.2.3", true},
      {"<=1.2.3", "1.2.4", false},
      {"<=1.2", "1.2.9", true},
      {"<=1", "1.5.0", true},
      {"<=1", "2.0.0", false},
  });
}

// Tilde holds the minor number if one is given: ~1.2.3 takes 1.2.9 but not 1.3.0, while ~1 takes
// 1.9.9. Caret holds everything up to the first number that is not zero: ^1.2.3 takes 1.9.0,
// ^0.2.3 stops before 0.3.0, and ^0.0.3 takes 0.0.3 but not 0.0.4. A version without an operator
// behaves like caret, so 1.2.3 takes 1.4.0.
TEST(Requirement, TildeAndCaret) {
  check_matches({
      {"~1", "1.9.9", true},      {"~1", "2.0.0", false},     {"~1.2", "1.2.7", true},
      {"~1.2", "1.3.0", false},   {"~1.2.3", "1.2.3", true},  {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.2.2", false}, {"~1.2.3", "1.3.0", false}, {"^1", "1.9.0", true},
      {"^1", "2.0.0", false},     {"^0", "0.5.1", true},      {"^1.2", "1.5.0", true},
      {"^1.2", "1.1.9", false},   {"^0.2", "0.2.9", true},    {"^0.2", "0.3.0", false},
      {"^1.2.3", "1.2.3", true},  {"^1.2.3", "1.9.0", true},  {"^1.2.3", "1.2.2", false},
      {"^1.2.3", "2.0.0", false}, {"^0.2.3", "0.2.5", true},  {"^0.2.3", "0.3.0", false},
      {"^0.2.3", "0.2.2", false}, {"^0.0.3", "0.0.3", true},  {"^0.0.3", "0.0.4", false},
      {"^0.0.3", "0.1.3", false}, {"1.2.3", "1.4.0", true},   {"1.2.3", "1.2.1", false},
      {"0.0", "0.0.7", true},     {"0.0", "0.1.0", false},
  });
}

// Empty or blank text means the same as a star. Comparators joined by commas must all hold:
// ">=1.2.3, <1.5" takes 1.4.9, but 1.5.0 fails the second and 1.2.2 the first.
TEST(Requirement, WildcardsAndLists) {
  check_matches({
      {"", "3.4.5", true},
      {"*", "0.0.0", true},
      {"x", "9.9.9", true},
      {"X", "1.0.0", true},
      {"  ", "1.0.0", true},
      {"1.*", "1.7.3", true},
      {"1.*", "2.0.0", false},
      {"1.x", "1.0.0", true},
      {"1.X.x", "1.9.0", true},
      {"1.2.*", "1.2.9", true},
      {"1.2.*", "1.3.0", false},
      {"=1.2.x", "1.2.0", true},
      {">=1.2.3, <1.5", "1.4.9", true},
      {">=1.2.3, <1.5", "1.5.0", false},
      {">=1.2.3,<1.5", "1.2.2", false},
      {" >1 , <3 ", "2.5.0", true},
  });
}

// Being in range is not enough for a pre-release; some comparator must itself carry a pre-release
// of the same three numbers. So ">=1.2.3-alpha" takes 1.2.3-beta but not 1.2.4-beta. One such
// comparator is enough for the list: ">1.0.0-alpha, <1.0.0" takes 1.0.0-beta, which "<1.0.0" alone
// refuses.
TEST(Requirement, PreReleasesNeedAComparatorOfTheSameReleaseWithPreRelease) {
  check_matches({
      {"", "1.0.0-beta", false},
      {"*", "1.0.0-beta", false},
      {"^1.2", "1.3.0-rc.1", false},
      {">=1.0.0", "1.5.0-alpha", false},
      {">=1.2.3-alpha", "1.2.3-beta", true},
      {">=1.2.3-alpha", "1.2.4-beta", false},
      {">=1.2.3-alpha", "1.2.3", true},
      {"^1.2.3-alpha", "1.2.3-alpha.1", true},
      {"^1.2.3-beta", "1.2.3-alpha", false},
      {"~1.2.3-beta", "1.2.3-beta.2", true},
      {"~1.2.3-beta", "1.2.4", true},
      {">1.0.0-alpha, <1.0.0", "1.0.0-beta", true},
      {"<1.0.0", "1.0.0-beta", false},
      {"=1.2.3-rc.1", "1.2.3-rc.1", true},
  });
}

// Similar faults can have different texts. In "==" the second sign counts as a second operator,
// but "!=" begins with an unknown sign. "1." is invalid as a whole, while "1.a" has a part that is
// not numeric. An operator with nothing after it lacks a major number, although empty text is
// valid. The twenty nines exceed 64 bits.
TEST(Requirement, FaultsGiveTheirTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2,", "the given version requirement is invalid"},
      {",1.2", "the given version requirement is invalid"},
      {"1.", "the given version requirement is invalid"},
      {">=1.2.3 <2", "the given version requirement is invalid"},
      {"1.2.3+build", "the given version requirement is invalid"},
      {"1.*.3", "the given version requirement is invalid"},
      {"99999999999999999999", "the given version requirement is invalid"},
      {">=^1.2", "you have already provided an operation, such as =, ~, or ^; only use one"},
      {"== 1.2", "you have already provided an operation, such as =, ~, or ^; only use one"},
      {"!=1.2", "the sigil you have written is not correct"},
      {"@1", "the sigil you have written is not correct"},
      {"1.a", "version components must be numeric"},
      {"a.b.c", "version components must be numeric"},
      {"1.2.3a", "version components must be numeric"},
      {"1.2.3-", "invalid identifier"},
      {"1.2.3-beta..1", "invalid identifier"},
      {"1.2.3-01", "invalid identifier"},
      {"1.2.3-beta_1", "invalid identifier"},
      {">=", "at least a major version number is required"},
      {"^ ", "at least a major version number is required"},
      {"1.0 || 2.0", "the given version requirement is not implemented, yet"},
      {"1.0 - 2.0", "the given version requirement is not implemented, yet"},
      {">1.*", "the given version requirement is not implemented, yet"},
      {"~> 1.2", "This requirement is deprecated"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // Declared anew for each row, so a text left by an earlier row cannot satisfy the comparison.
    std::string error;
    EXPECT_FALSE(parse_requirement(text, &error));
    EXPECT_EQ(error, expected);
  }
}

// Printing normalises the text: the space after an operator goes, the x becomes a star, and a bare
// 3 shows its implied caret. The order of the comparators is kept.
TEST(Requirement, TextFormShowsEachComparator) {
  auto requirement = parse_requirement(">= 1.2.3-rc.1, <2, ~1.2, 1.*, 1.2.x, 3");
  ASSERT_TRUE(requirement);
  EXPECT_EQ(to_string(*requirement), ">=1.2.3-rc.1, <2, ~1.2, 1.*, 1.2.*, ^3");
  EXPECT_EQ(to_string(*parse_requirement("")), "*");
}

}  // namespace
}  // namespace updater
