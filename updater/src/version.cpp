/*
 * Parses versions and version requirements, orders versions, decides whether a version meets a
 * requirement, and writes both back as text. The parsers move a position through the text and must
 * end exactly at its end, so leftovers are an error. A requirement is a list of comparators split
 * at commas, and a version must satisfy all of them. Pre-release versions face a further test,
 * that some comparator names the same release with a pre-release of its own. Ordering and matching
 * share compare_pre, and neither looks at build identifiers.
 */
#include "version.h"

#include <sstream>

namespace updater {

namespace {

constexpr std::string_view kInvalid = "the given version requirement is invalid";
constexpr std::string_view kTwoOperators =
    "you have already provided an operation, such as =, ~, or ^; only use one";
constexpr std::string_view kBadSigil = "the sigil you have written is not correct";
constexpr std::string_view kNotNumeric = "version components must be numeric";
constexpr std::string_view kBadIdentifier = "invalid identifier";
constexpr std::string_view kNoMajor = "at least a major version number is required";
// Given for recognised forms that are refused, such as ">1.*" or "1.0 || 2.0"; malformed text gets
// kInvalid or a more exact reason.
constexpr std::string_view kNotImplemented =
    "the given version requirement is not implemented, yet";
constexpr std::string_view kDeprecated = "This requirement is deprecated";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_identifier_char(char c) { return is_digit(c) || is_alpha(c) || c == '-'; }
bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }
bool is_sigil_char(char c) { return c == '=' || c == '>' || c == '<' || c == '~' || c == '^'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal number without leading zeros that fits 64 bits.
std::optional<std::uint64_t> to_number(std::string_view digits) {
  // "0" is a number, "01" and "" are not.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap. After 1844674407370955161 a further 5
    // just fits (it gives UINT64_MAX), while a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Reads the run of decimal digits at pos as a number.
std::optional<std::uint64_t> read_number(std::string_view text, std::size_t& pos) {
  std::size_t end = pos;
  while (end < text.size() && is_digit(text[end])) ++end;
  // With no digit at pos the run is empty and to_number refuses it; pos moves only on success.
  auto value = to_number(text.substr(pos, end - pos));
  if (value) pos = end;
  return value;
}

// Reads dot-separated identifiers at pos. Pre-release identifiers of digits only become numbers
// (no leading zeros); build identifiers stay text.
bool read_identifiers(std::string_view text, std::size_t& pos, bool numeric,
                      std::vector<Identifier>& out) {
  // Works on a local position and list, so a failure leaves pos and out as they were and the
  // caller can carry on from the same place.
  std::size_t at = pos;
  std::vector<Identifier> identifiers;
  while (true) {
    std::size_t end = at;
    bool digits_only = true;
    while (end < text.size() && is_identifier_char(text[end])) {
      digits_only = digits_only && is_digit(text[end]);
      ++end;
    }
    const std::string_view part = text.substr(at, end - at);
    // Catches a missing identifier anywhere: nothing after the sign, "a..b", or a dot at the end.
    if (part.empty()) return false;
    // With numeric set, "10" becomes a number, "01" fails, and "1a" or "-1" stays text. Without it
    // "01" is kept as written.
    if (numeric && digits_only) {
      auto value = to_number(part);
      if (!value) return false;
      identifiers.emplace_back(*value);
    } else {
      identifiers.emplace_back(std::string(part));
    }
    at = end;
    if (at < text.size() && text[at] == '.') {
      ++at;
      continue;
    }
    // Stops at the first character that is neither part of an identifier nor a dot; whether that
    // character may stand there is for the caller to judge.
    break;
  }
  out = std::move(identifiers);
  pos = at;
  return true;
}

void set_error(std::string* error, std::string_view text) {
  // A null error means the caller does not want the reason.
  if (error) *error = text;
}

void write_identifiers(std::ostream& out, const std::vector<Identifier>& identifiers) {
  bool first = true;
  for (const auto& identifier : identifiers) {
    if (!first) out << '.';
    first = false;
    std::visit([&out](const auto& value) { out << value; }, identifier);
  }
}

}  // namespace

// For "1.2.3-rc.1+b7" the three numbers are read first, then pre becomes {"rc", 1} and build
// {"b7"}. White space around the text is dropped, but none is allowed inside.
std::optional<Version> parse_version(std::string_view text, std::string* error) {
  text = trim(text);
  Version version;
  std::size_t pos = 0;
  const auto component = [&](std::uint64_t& value, std::string_view failure) {
    auto number = read_number(text, pos);
    if (!number) {
      set_error(error, failure);
      return false;
    }
    value = *number;
    return true;
  };
  const auto dot = [&] {
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      return true;
    }
    set_error(error, "Expected dot");
    return false;
  };
  // The chain stops at the first failure, so the error names the part that broke: "1.2" ends with
  // "Expected dot", "1.x.0" with the minor identifier.
  if (!component(version.major, "Error parsing major identifier") || !dot() ||
      !component(version.minor, "Error parsing minor identifier") || !dot() ||
      !component(version.patch, "Error parsing patch identifier")) {
    return std::nullopt;
  }
  if (pos < text.size() && text[pos] == '-') {
    std::size_t at = pos + 1;
    // A malformed pre-release is not reported here. pos stays on the '-', so the check for
    // leftovers refuses the text: "1.2.3-01" fails with "-01" as the extra junk.
    if (read_identifiers(text, at, true, version.pre)) pos = at;
  }
  if (pos < text.size() && text[pos] == '+') {
    std::size_t at = pos + 1;
    std::vector<Identifier> build;
    if (read_identifiers(text, at, false, build)) {
      pos = at;
      // Reading with numeric off yields text identifiers only, so std::get cannot throw here.
      for (auto& identifier : build) version.build.push_back(std::get<std::string>(identifier));
    }
  }
  if (pos != text.size()) {
    if (error) *error = "Extra junk after valid version: " + std::string(text.substr(pos));
    return std::nullopt;
  }
  return version;
}

std::ostream& operator<<(std::ostream& out, const Version& version) {
  out << version.major << '.' << version.minor << '.' << version.patch;
  if (!version.pre.empty()) {
    out << '-';
    write_identifiers(out, version.pre);
  }
  if (!version.build.empty()) {
    out << '+';
    bool first = true;
    for (const auto& identifier : version.build) {
      out << (first ? "" : ".") << identifier;
      first = false;
    }
  }
  return out;
}

std::string to_string(const Version& version) {
  std::ostringstream out;
  out << version;
  return out.str();
}

// Compares identifier by identifier, and the first difference decides. When one list is the start
// of the other, the shorter is lower: alpha, then alpha.1, then alpha.beta.
std::strong_ordering compare_pre(const std::vector<Identifier>& a,
                                 const std::vector<Identifier>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Numeric identifiers (index 0) order below alphanumeric ones (index 1).
    if (a[i].index() != b[i].index()) return a[i].index() <=> b[i].index();
    // Both hold the same alternative here, so numbers compare by value (9 below 10) and text by
    // characters ("rc10" below "rc9").
    const auto order = a[i] <=> b[i];
    if (order != 0) return order;
  }
  return a.size() <=> b.size();
}

// The build is left out, so 1.0.0+a and 1.0.0+b rank as equal.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A version without pre-release identifiers is above one with them.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  return compare_pre(a.pre, b.pre);
}

// Defined through the ordering so that the two cannot disagree; versions that differ only in their
// build are equal.
bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

namespace {

// One comparator, already trimmed and free of commas.
std::optional<Comparator> parse_comparator(std::string_view text, std::string* error) {
  const auto fail = [error](std::string_view reason) -> std::optional<Comparator> {
    set_error(error, reason);
    return std::nullopt;
  };
  if (text.empty()) return fail(kInvalid);

  Comparator comparator;
  std::size_t pos = 0;
  // Tells a written operator from a bare version, which leaves op at the default of Comparator.
  // The wildcard checks need this, since a bare "1.*" is fine whatever that default is.
  bool explicit_op = true;
  if (text.starts_with("~>")) return fail(kDeprecated);
  // The operators of two characters are tried before the single ones; otherwise ">=1" would be
  // taken as '>' and then refused for a second operator.
  if (text.starts_with(">=")) {
    comparator.op = Op::GreaterEq;
    pos = 2;
  } else if (text.starts_with("<=")) {
    comparator.op = Op::LessEq;
    pos = 2;
  } else if (text[0] == '=' || text[0] == '>' || text[0] == '<' || text[0] == '~' ||
             text[0] == '^') {
    static constexpr std::pair<char, Op> kSingle[] = {
        {'=', Op::Exact}, {'>', Op::Greater}, {'<', Op::Less}, {'~', Op::Tilde}, {'^', Op::Caret}};
    for (auto [sigil, op] : kSingle) {
      if (text[0] == sigil) comparator.op = op;
    }
    pos = 1;
  } else if (is_digit(text[0]) || is_alpha(text[0]) || text[0] == '*') {
    // Letters are let through because x and X are wildcards; other words fail later as not
    // numeric.
    explicit_op = false;
  } else {
    return fail(kBadSigil);
  }
  while (pos < text.size() && is_space(text[pos])) ++pos;
  if (pos == text.size()) return fail(kNoMajor);
  // Reached after the spaces are skipped, so "==1" and "> =1" are both refused here.
  if (is_sigil_char(text[pos])) return fail(kTwoOperators);
  if (!is_digit(text[pos]) && !is_alpha(text[pos]) && text[pos] != '*') return fail(kBadSigil);

  // A wildcard turns the comparator into a wildcard one; only the operators that agree with its
  // meaning may stand in front of it.
  const auto wildcard = [&](Op op) -> std::optional<Comparator> {
    const bool compatible = !explicit_op || comparator.op == Op::Exact ||
                            comparator.op == Op::Caret || comparator.op == Op::Tilde;
    // "^1.*" means the same as "1.*", but ">1.*" is turned away.
    if (!compatible) return fail(kNotImplemented);
    // Steps over the wildcard itself. For "1.*.*" the loop then skips the remaining ".*" and the
    // end is reached; for "1.*.3" the ".3" is left over and the text is invalid.
    ++pos;
    // Further wildcard parts add nothing ("1.*.*").
    while (pos + 1 < text.size() && text[pos] == '.' && is_wildcard(text[pos + 1])) pos += 2;
    if (pos != text.size()) return fail(kInvalid);
    comparator.op = op;
    return comparator;
  };
  // A number part: digits, a wildcard, or a fault.
  const auto number = [&](std::uint64_t& value) -> bool {
    // Reads text[pos] unchecked, so each caller first makes sure that a character is there.
    if (is_digit(text[pos])) {
      auto parsed = read_number(text, pos);
      if (!parsed) {
        set_error(error, kInvalid);
        return false;
      }
      value = *parsed;
      return true;
    }
    set_error(error, is_alpha(text[pos]) ? kNotNumeric : kInvalid);
    return false;
  };
  // A dot with at least one character after it; "1." and "1.2." fail this test.
  const auto part_follows = [&] { return pos + 1 < text.size() && text[pos] == '.'; };

  // A wildcard must be a whole part: "x" or "x.x" counts, while "x1" goes on to the number reader
  // and fails as not numeric. Here only a bare wildcard or "=*" is accepted; "^*" and "~*" are
  // not.
  if (is_wildcard(text[pos]) && (pos + 1 == text.size() || text[pos + 1] == '.')) {
    if (!explicit_op || comparator.op == Op::Exact) return wildcard(Op::WildcardMajor);
    return fail(kNotImplemented);
  }
  if (!number(comparator.major)) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    if (!part_follows()) return fail(kInvalid);
    ++pos;
    if (is_wildcard(text[pos]) && (pos + 1 == text.size() || text[pos + 1] == '.'))
      return wildcard(Op::WildcardMinor);
    // A part that is present differs from one left out: "=1" matches 1.5.0, "=1.0" does not.
    comparator.minor.emplace();
    if (!number(*comparator.minor)) return std::nullopt;
    if (pos < text.size() && text[pos] == '.') {
      if (!part_follows()) return fail(kInvalid);
      ++pos;
      // Nothing may follow a wildcard patch, so "1.2.*.4" falls through to the number reader,
      // which refuses the '*'.
      if (is_wildcard(text[pos]) && pos + 1 == text.size()) return wildcard(Op::WildcardPatch);
      comparator.patch.emplace();
      if (!number(*comparator.patch)) return std::nullopt;
      if (pos < text.size() && text[pos] == '-') {
        ++pos;
        if (!read_identifiers(text, pos, true, comparator.pre)) return fail(kBadIdentifier);
        // A space or a '+' passes this test only to reach the checks on leftovers below, which
        // refuse it: "1.0.0-a+b" ends as kInvalid.
        if (pos < text.size() && !is_space(text[pos]) && text[pos] != '+')
          return fail(kBadIdentifier);
      }
    }
  }
  // Everything was consumed, so the comparator is complete; the lines below only choose the reason
  // for a refusal.
  if (pos == text.size()) return comparator;
  if (is_alpha(text[pos])) return fail(kNotNumeric);
  std::string_view rest = trim(text.substr(pos));
  // Hyphen ranges ("1.0 - 2.0") are a known form that is not supported.
  if (rest.starts_with("- ") || rest == "-") return fail(kNotImplemented);
  return fail(kInvalid);
}

}  // namespace

// For ">=1.2, <2" the result is two comparators in the order written. One bad comparator fails the
// whole requirement, and so does an empty one, as in "1.0," or "1.0,,2.0".
std::optional<VersionReq> parse_requirement(std::string_view text, std::string* error) {
  text = trim(text);
  VersionReq requirement;
  // Empty text is accepted only here, as a requirement of its own; parse_comparator would refuse
  // it.
  if (text.empty() || text == "*" || text == "x" || text == "X") {
    Comparator any;
    any.op = Op::WildcardMajor;
    requirement.comparators.push_back(any);
    return requirement;
  }
  // Alternatives ("1.0 || 2.0") are a known form that is not supported.
  if (text.find("||") != std::string_view::npos) {
    set_error(error, kNotImplemented);
    return std::nullopt;
  }
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma the count is npos and substr takes all the remaining text, which makes this
    // the last round.
    auto comparator = parse_comparator(trim(text.substr(0, comma)), error);
    if (!comparator) return std::nullopt;
    requirement.comparators.push_back(std::move(*comparator));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return requirement;
}

namespace {

// Meaningful only once major, minor and patch are known to be equal. A version without a
// pre-release is above any pre-release, so it passes at once.
bool pre_not_lower(const Version& version, const Comparator& comparator) {
  return version.pre.empty() || compare_pre(version.pre, comparator.pre) >= 0;
}

// Parts the comparator leaves out match anything: "=1.2" takes 1.2.0 and 1.2.9.
bool matches_exact(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  // A given patch brings the pre-release into the comparison, so "=1.2.3" does not match 1.2.3-rc.
  if (c.patch && (v.patch != *c.patch || compare_pre(v.pre, c.pre) != 0)) return false;
  return true;
}

bool matches_greater(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  if (c.minor && v.minor != *c.minor) return v.minor > *c.minor;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  // All the given parts are equal here, so only the pre-release can lift the version: ">1.0.0-a"
  // takes 1.0.0-b and 1.0.0, while ">1.0.0" takes neither.
  return !c.pre.empty() && (v.pre.empty() || compare_pre(v.pre, c.pre) > 0);
}

// Patch above p, or patch equal to p with the pre-release not lower.
bool patch_reached(const Comparator& c, const Version& v) {
  // Dereferences c.patch, so callers must have checked that it is present.
  return v.patch > *c.patch || (v.patch == *c.patch && pre_not_lower(v, c));
}

bool matches_tilde(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  if (v.minor != *c.minor) return false;
  return !c.patch || patch_reached(c, v);
}

// Holds the leftmost nonzero part and lets those after it grow: "^1.2.3" takes 1.9.0 but not
// 2.0.0, "^0.2.3" takes 0.2.9 but not 0.3.0, and "^0.0.3" takes only patch 3.
bool matches_caret(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  // Without a patch, "^0.2" stays within 0.2 while "^1.2" takes 1.2.0 and every later 1.x.
  if (!c.patch) return c.major == 0 ? v.minor == *c.minor : v.minor >= *c.minor;
  if (c.major == 0 && *c.minor == 0)
    return v.minor == 0 && v.patch == *c.patch && pre_not_lower(v, c);
  if (c.major == 0) return v.minor == *c.minor && patch_reached(c, v);
  return v.minor > *c.minor || (v.minor == *c.minor && patch_reached(c, v));
}

// A version with pre-release identifiers is admitted only by a comparator of the same
// major.minor.patch that has pre-release identifiers itself.
bool admits_pre(const Comparator& c, const Version& v) {
  if (v.pre.empty()) return true;
  // ">=1.2.3-alpha" admits 1.2.3-beta but not 1.2.4-beta, although that one is higher. The
  // presence tests come first because they guard the dereferences after them.
  return c.minor && c.patch && !c.pre.empty() && c.major == v.major && *c.minor == v.minor &&
         *c.patch == v.patch;
}

}  // namespace

// Tests the comparator alone; whether a pre-release version is admitted at all is settled over the
// whole requirement in the overload below.
bool matches(const Comparator& c, const Version& v) {
  switch (c.op) {
    case Op::Exact:
      return matches_exact(c, v);
    case Op::Greater:
      return matches_greater(c, v);
    case Op::GreaterEq:
      return matches_exact(c, v) || matches_greater(c, v);
    case Op::Less:
      // Built from the other two tests, so parts left out behave alike everywhere: "<1.2" refuses
      // all of 1.2.x, since those match exactly, while "<=1.2" takes 1.2.9.
      return !matches_exact(c, v) && !matches_greater(c, v);
    case Op::LessEq:
      return !matches_greater(c, v);
    case Op::Tilde:
      return matches_tilde(c, v);
    case Op::Caret:
      return matches_caret(c, v);
    case Op::WildcardMajor:
      return true;
    case Op::WildcardMinor:
      return v.major == c.major;
    case Op::WildcardPatch:
      return v.major == c.major && c.minor && v.minor == *c.minor;
  }
  return false;
}

bool matches(const VersionReq& requirement, const Version& version) {
  // Must return before the loop: with no comparator nothing could set admitted, and the answer
  // would be false.
  if (requirement.comparators.empty()) return true;
  bool admitted = false;
  for (const auto& comparator : requirement.comparators) {
    if (!matches(comparator, version)) return false;
    // One admitting comparator is enough for all. With ">=1.2.3-alpha, <2" the version 1.2.3-beta
    // passes both tests and is admitted by the first alone.
    admitted = admitted || admits_pre(comparator, version);
  }
  return admitted;
}

// Writes a normal form, not the text that was parsed: "1.x" and "~1.*" both come out as "1.*", and
// spaces after an operator are gone.
std::ostream& operator<<(std::ostream& out, const VersionReq& requirement) {
  bool first = true;
  for (const auto& c : requirement.comparators) {
    if (!first) out << ", ";
    first = false;
    switch (c.op) {
      case Op::WildcardMajor:
        out << '*';
        // This continues the for loop, not the switch, so the wildcard forms skip the number parts
        // written below; the other operators break and reach them.
        continue;
      case Op::WildcardMinor:
        out << c.major << ".*";
        continue;
      case Op::WildcardPatch:
        // The parser always sets minor for this operator; the 0 only serves a comparator put
        // together by hand.
        out << c.major << '.' << c.minor.value_or(0) << ".*";
        continue;
      case Op::Exact:
        out << '=';
        break;
      case Op::Greater:
        out << '>';
        break;
      case Op::GreaterEq:
        out << ">=";
        break;
      case Op::Less:
        out << '<';
        break;
      case Op::LessEq:
        out << "<=";
        break;
      case Op::Tilde:
        out << '~';
        break;
      case Op::Caret:
        out << '^';
        break;
    }
    out << c.major;
    // Parts left out stay out, since "=1" and "=1.0.0" match different versions.
    if (c.minor) out << '.' << *c.minor;
    if (c.patch) out << '.' << *c.patch;
    if (!c.pre.empty()) {
      out << '-';
      write_identifiers(out, c.pre);
    }
  }
  return out;
}

std::string to_string(const VersionReq& requirement) {
  std::ostringstream out;
  out << requirement;
  return out.str();
}

}  // namespace updater
