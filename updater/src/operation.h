// Update plans and the steps that carry them out: which packages to add, update or remove so
// that a package and its dependencies match the available set, and the removal, installation
// and service control of one package.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.h"
#include "package_metadata.h"
#include "package_set.h"
#include "result.h"

namespace updater {

// Descriptions are held by shared reference: a plan stays whole when the sets it was made from
// are replaced (a refresh while a call waits for its signature checks).
struct Update {
  SharedPackage from;  // installed
  SharedPackage to;    // available
};
struct Add {
  SharedPackage package;  // available
};
struct Remove {
  SharedPackage package;  // installed
};
using Operation = std::variant<Update, Add, Remove>;

struct PackageSetError {
  enum class Kind { NoSuchPackage, IncompatibleVersions };
  Kind kind = Kind::NoSuchPackage;
  std::string name;  // IncompatibleVersions: the package and its two versions
  Version installed;
  Version available;

  // NoSuchPackage, or IncompatibleVersions("name", 1.0.0, 2.0.0).
  std::string debug_text() const;
};

// The operations that bring the named package and everything it depends on from the installed
// set to the available set, in no defined order.
Result<std::vector<Operation>, PackageSetError> update_operations(const PackageSet& installed,
                                                                  std::string_view name,
                                                                  const PackageSet& available);

enum class StepResult { Succeeded, Failed };

// Stops the package's service, deletes its listed files under root_path and its installed
// description. Fails only when the installed description cannot be deleted, or when the file
// list names a path outside root_path (then nothing is touched).
StepResult remove_package(const Configuration& config, const PackageMetadata& package);

// Extracts the package's downloaded archive under root_path, copies its available description
// to the installed tree and starts its service. Each file is written to a new file that
// replaces what was at its path once it is whole. The entries written before a failure stay;
// the failing entry leaves its path as it was.
StepResult extract_package(const Configuration& config, const PackageMetadata& package);

// An update from one version to another: stops the old service and deletes the old files (as
// remove_package), extracts the new package, and only then deletes the old installed
// description. When the extraction fails the old description stays, so the installed tree
// still names the package and a later update can replace it.
StepResult replace_package(const Configuration& config, const PackageMetadata& from,
                           const PackageMetadata& to);

// Runs program (looked up on the search path, no shell) with the one argument and waits for
// it; a failure is only logged. An argument that is not a plain name is refused.
void run_command(const std::string& program, const std::string& argument);

// The paths of one package's files.
std::string archive_path(const PackageMetadata& package);
std::string available_description_path(const Configuration& config, const PackageMetadata& package);
std::string installed_description_path(const Configuration& config, const PackageMetadata& package);

}  // namespace updater
