// Package sets: all package descriptions of one directory keyed by package name, the directory
// scan that builds a set, and the requirement check and version listing of a set.
#pragma once

#include <cstddef>
#include <memory>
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

// Holds its descriptions in one array, with an index by name; the iteration order is not
// defined (a removal moves the last description into the gap). Copies of a set and the
// references that share() hands out share the array: a change to a shared array works on a
// copy of its own, so a reference always keeps what it saw.
class PackageSet {
 public:
  using Packages = std::vector<PackageMetadata>;

  std::size_t size() const { return storage().packages.size(); }
  bool empty() const { return size() == 0; }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The description of that name, or nullptr.
  const PackageMetadata* find(std::string_view name) const;

  // Adds or replaces the description under its name.
  void insert(PackageMetadata package);
  void erase(std::string_view name);

  // The descriptions by position, 0 to size() - 1, in the iteration order.
  const PackageMetadata& operator[](std::size_t position) const {
    return storage().packages[position];
  }
  // A reference to that description that stays valid whatever becomes of the set.
  SharedPackage share(std::size_t position) const {
    return SharedPackage(storage_, &storage_->packages[position]);
  }
  Packages::const_iterator begin() const { return storage().packages.begin(); }
  Packages::const_iterator end() const { return storage().packages.end(); }

 private:
  struct Storage {
    Packages packages;
    std::unordered_map<std::string, std::size_t> index;  // name -> position
  };

  const Storage& storage() const;
  // The storage, made the set's own first when anything else shares it.
  Storage& own();

  std::shared_ptr<Storage> storage_;  // none while empty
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
