// Semantic versions (major.minor.patch with pre-release and build identifiers), their
// precedence, and version requirements: comma-separated comparators that a version must all
// match.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace updater {

// One pre-release identifier: numeric when it consists of digits only, alphanumeric otherwise.
using Identifier = std::variant<std::uint64_t, std::string>;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<Identifier> pre;
  std::vector<std::string> build;
};

// Parses a version; white space around it is ignored. On failure returns nothing and, when
// error is given, stores the reason ("Expected dot", "Error parsing minor identifier", ...).
std::optional<Version> parse_version(std::string_view text, std::string* error = nullptr);

// Text form: major.minor.patch, then "-" and the pre-release identifiers, then "+" and the build
// identifiers, each part only when non-empty.
std::string to_string(const Version& version);
std::ostream& operator<<(std::ostream& out, const Version& version);

// Precedence of two pre-release lists: identifier by identifier, numeric below alphanumeric,
// a prefix below the longer list.
std::strong_ordering compare_pre(const std::vector<Identifier>& a,
                                 const std::vector<Identifier>& b);

// Version precedence. Build identifiers take no part, so 1.0.0+a == 1.0.0+b.
std::strong_ordering operator<=>(const Version& a, const Version& b);
bool operator==(const Version& a, const Version& b);

enum class Op {
  Exact,          // =
  Greater,        // >
  GreaterEq,      // >=
  Less,           // <
  LessEq,         // <=
  Tilde,          // ~
  Caret,          // ^ (also when no operator is written)
  WildcardMajor,  // *
  WildcardMinor,  // 1.*
  WildcardPatch,  // 1.2.*
};

struct Comparator {
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  std::vector<Identifier> pre;
};

// A list of comparators; the empty list matches every version.
struct VersionReq {
  std::vector<Comparator> comparators;
};

// Parses a requirement. On failure returns nothing and, when error is given, stores one of the
// fixed texts ("the given version requirement is invalid", "invalid identifier", ...).
std::optional<VersionReq> parse_requirement(std::string_view text, std::string* error = nullptr);

bool matches(const Comparator& comparator, const Version& version);
bool matches(const VersionReq& requirement, const Version& version);

std::string to_string(const VersionReq& requirement);
std::ostream& operator<<(std::ostream& out, const VersionReq& requirement);

}  // namespace updater
