/*
 * Turns the TOML text of one package description into a PackageMetadata, and builds the file name
 * that belongs to a description. parse_package_metadata parses the text and hands the table to
 * decode, which reads it through the typed field helpers. These helpers throw DecodeError at the
 * first fault, and parse_package_metadata catches it, so no exception of either kind leaves it.
 * Version and dependency texts are checked only after decoding succeeded, under log messages of
 * their own.
 */
#include "package_metadata.h"

#include <toml++/toml.h>

#include <limits>
#include <sstream>

#include "log.h"

namespace updater {

namespace {

constexpr std::string_view kTarget = "updater::package_metadata";

// A typing fault of the description; its text follows "Failed to read TOML package description: ".
struct DecodeError {
  std::string text;
};

std::string_view kind_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "Table";
    case toml::node_type::array:
      return "Array";
    case toml::node_type::string:
      return "String";
    case toml::node_type::integer:
      return "Integer";
    case toml::node_type::floating_point:
      return "Float";
    case toml::node_type::boolean:
      return "Boolean";
    case toml::node_type::date:
      return "Date";
    case toml::node_type::time:
      return "Time";
    case toml::node_type::date_time:
      return "Datetime";
    // Leaves the switch, so that none and a value outside the enumeration share the return below.
    case toml::node_type::none:
      break;
  }
  return "None";
}

// Debug rendering of a value: its kind and its content, as in Integer(1).
std::string debug_text(const toml::node& node) {
  std::ostringstream out;
  out << kind_name(node.type()) << '(';
  // visit passes the node as its concrete type, so one generic lambda prints tables, arrays and
  // single values alike.
  node.visit([&out](const auto& value) { out << value; });
  out << ')';
  return out.str();
}

// Gives null only for an absent key that is not required; callers that pass true use the result
// unchecked. The pointer leads into the table and lives no longer than it.
const toml::node* field(const toml::table& table, std::string_view key, bool required) {
  const toml::node* node = table.get(key);
  if (!node && required) throw DecodeError{"missing field `" + std::string(key) + "`"};
  return node;
}

// For download_size = true this gives "invalid type for `download_size`: Boolean(true), expected
// u32".
std::string wrong_type(std::string_view key, const toml::node& node, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`: " + debug_text(node) + ", expected " +
         std::string(expected);
}

// Empty only when an optional key is absent. A key that is present with another type is an error
// even when it is optional.
std::optional<std::string> string_field(const toml::table& table, std::string_view key,
                                        bool required) {
  const toml::node* node = field(table, key, required);
  if (!node) return std::nullopt;
  if (!node->is_string()) throw DecodeError{wrong_type(key, *node, "a string")};
  return node->as_string()->get();
}

std::uint32_t size_field(const toml::table& table, std::string_view key) {
  const toml::node* node = field(table, key, true);
  if (!node->is_integer()) throw DecodeError{wrong_type(key, *node, "u32")};
  const std::int64_t value = node->as_integer()->get();
  // The range is checked on the signed 64-bit value before narrowing: otherwise -1 would turn into
  // 4294967295 and 4294967296 into 0.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    throw DecodeError{"invalid value for `" + std::string(key) + "`: " + std::to_string(value) +
                      ", expected u32"};
  }
  return static_cast<std::uint32_t>(value);
}

// An absent list counts as an empty one, but a single element that is not a string rejects the
// whole description. The paths are taken as written.
std::vector<std::string> files_field(const toml::table& table) {
  std::vector<std::string> files;
  const toml::node* node = field(table, "files", false);
  if (!node) return files;
  if (!node->is_array()) throw DecodeError{wrong_type("files", *node, "a sequence")};
  for (const toml::node& element : *node->as_array()) {
    if (!element.is_string()) throw DecodeError{wrong_type("files", element, "a string")};
    files.push_back(element.as_string()->get());
  }
  return files;
}

// Decodes everything but the version and the dependencies, which are checked afterwards.
PackageMetadata decode(const toml::table& table, std::string& version_text) {
  PackageMetadata package;
  package.name = *string_field(table, "name", true);
  package.description = string_field(table, "description", false);
  // The dereference relies on required being true: an absent key has thrown by then. The text goes
  // to the caller because package.version is still unset here.
  version_text = *string_field(table, "version", true);
  package.download_size = size_field(table, "download_size");
  package.disk_size = size_field(table, "disk_size");
  package.files = files_field(table);
  package.service = string_field(table, "service", false);
  return package;
}

}  // namespace

std::optional<PackageMetadata> parse_package_metadata(std::string_view text) {
  // Declared outside the try block because the dependencies are read from the table after it.
  toml::table table;
  PackageMetadata package;
  std::string version_text;
  try {
    table = toml::parse(text);
    package = decode(table, version_text);
  } catch (const toml::parse_error& error) {
    std::ostringstream reason;
    reason << error.description() << " at line " << error.source().begin.line << " column "
           << error.source().begin.column;
    log(Level::Error, kTarget, "Failed to read TOML package description: ", reason.str());
    return std::nullopt;
  } catch (const DecodeError& error) {
    log(Level::Error, kTarget, "Failed to read TOML package description: ", error.text);
    return std::nullopt;
  }

  std::string reason;
  auto version = parse_version(version_text, &reason);
  if (!version) {
    log(Level::Error, kTarget, "Invalid package version: ", reason);
    return std::nullopt;
  }
  package.version = std::move(*version);

  // Without this key the map stays empty. One entry with a bad type or requirement rejects the
  // whole package, not just that dependency.
  if (const toml::node* dependencies = table.get("dependencies")) {
    const toml::table* entries = dependencies->as_table();
    if (!entries) return std::nullopt;
    // toml::table keeps its keys in ascending order.
    for (const auto& [key, value] : *entries) {
      if (!value.is_string()) {
        log(Level::Error, kTarget, "Depencies version are strings, not ", debug_text(value));
        return std::nullopt;
      }
      auto requirement = parse_requirement(value.as_string()->get(), &reason);
      if (!requirement) {
        log(Level::Error, kTarget, "Invalid dependency version: ", reason);
        return std::nullopt;
      }
      // The key belongs to the table, which ends with this call, so the name is copied for the map
      // key and the record.
      std::string name(key.str());
      package.dependencies[name] = PackageDependency{name, std::move(*requirement)};
    }
  }
  return package;
}

// A package foo whose version prints as 1.2.0 gives foo-1.2.0.toml. The directory scan compares
// real file names with this result and deletes replaced files by it, so another format would make
// it skip existing descriptions.
std::string description_file_name(const PackageMetadata& package) {
  return package.name + "-" + to_string(package.version) + ".toml";
}

}  // namespace updater
