// Package sets: all package descriptions of one directory keyed by package name, the directory
// scan that builds a set, and the requirement check and version listing of a set.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "package_metadata.h"
#include "result.h"
#include "version.h"

namespace updater {

// Owns its descriptions; the iteration order is not defined.
class PackageSet {
 public:
  using Map = std::unordered_map<std::string, PackageMetadata>;

  std::size_t size() const { return packages_.size(); }
  bool empty() const { return packages_.empty(); }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The description of that name, or nullptr.
  const PackageMetadata* find(std::string_view name) const;

  // Adds or replaces the description under its name.
  void insert(PackageMetadata package);
  void erase(std::string_view name);

  Map::const_iterator begin() const { return packages_.begin(); }
  Map::const_iterator end() const { return packages_.end(); }

 private:
  Map packages_;
};

// Scans a directory of description files. Fails only when the directory is missing (error
// "NoSuchPath") or cannot be listed (the listing error); bad entries are logged and skipped, and
// the file of a package that a higher version replaces is deleted.
Result<PackageSet, std::string> load_package_set(const std::string& directory);

// The scan of load_package_set over the given entries of the directory, in the given order.
PackageSet load_package_entries(const std::string& directory,
                                const std::vector<std::string>& file_names);

enum class CallError { VersionMismatch, NoPackage };
std::string_view to_string(CallError error);

// The package of that name when its version matches the requirement.
Result<PackageMetadata, CallError> check_requirement(const PackageSet& set, std::string_view name,
                                                     const VersionReq& requirement);

// The (name, version text) pairs of all packages, in the set's iteration order.
std::vector<std::pair<std::string, std::string>> version_listing(const PackageSet& set);

}  // namespace updater
