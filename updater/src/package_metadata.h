// Package descriptions: the TOML file that describes one package (name, version, sizes,
// dependencies, files, service) and its reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "version.h"

namespace updater {

struct PackageDependency {
  std::string package_name;
  VersionReq version;
};

struct PackageMetadata {
  std::string name;
  std::optional<std::string> description;
  Version version;
  std::uint32_t download_size = 0;
  std::uint32_t disk_size = 0;
  std::map<std::string, PackageDependency> dependencies;  // by package name
  std::vector<std::string> files;                         // relative to root_path
  std::optional<std::string> service;
};

// A description shared by a package set and the plans made from it: a plan stays whole when
// the set it came from is replaced or changed.
using SharedPackage = std::shared_ptr<const PackageMetadata>;

// Reads one description. A rejected description is logged (target "updater::package_metadata")
// and gives nothing.
std::optional<PackageMetadata> parse_package_metadata(std::string_view text);

// The file name of a description: name + "-" + version text + ".toml".
std::string description_file_name(const PackageMetadata& package);

}  // namespace updater
