#include "operation.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "dependency_graph.h"

namespace updater {

namespace {

// A text in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct PlanEntry {
  const PackageMetadata* installed = nullptr;
  const PackageMetadata* available = nullptr;
};

// Feeds every package reachable from name to visit; a cycle ends the walk without an error.
template <typename Visit>
void walk(const DependencyGraph& graph, std::string_view name, Visit visit) {
  auto traversal = dependencies_of(graph, name);
  if (!traversal) return;
  for (auto step = traversal->next(); step.package; step = traversal->next()) visit(*step.package);
}

}  // namespace

std::string PackageSetError::debug_text() const {
  if (kind == Kind::NoSuchPackage) return "NoSuchPackage";
  std::ostringstream out;
  out << "IncompatibleVersions(" << quoted(name) << ", " << installed << ", " << available << ")";
  return out.str();
}

Result<std::vector<Operation>, PackageSetError> update_operations(const PackageSet& installed,
                                                                  std::string_view name,
                                                                  const PackageSet& available) {
  if (!installed.contains(name) || !available.contains(name)) return PackageSetError{};
  const DependencyGraph installed_graph = resolve_dependencies(installed);
  const DependencyGraph available_graph = resolve_dependencies(available);

  std::unordered_map<std::string_view, PlanEntry> plan;
  plan.reserve(std::max(installed_graph.nodes.size(), available_graph.nodes.size()));
  walk(installed_graph, name,
       [&](const PackageMetadata& package) { plan[package.name].installed = &package; });
  walk(available_graph, name,
       [&](const PackageMetadata& package) { plan[package.name].available = &package; });

  std::vector<Operation> operations;
  operations.reserve(plan.size());
  for (const auto& [package_name, entry] : plan) {
    if (!entry.available) {
      operations.emplace_back(Remove{*entry.installed});
    } else if (!entry.installed) {
      operations.emplace_back(Add{*entry.available});
    } else if (entry.installed->version.major != entry.available->version.major) {
      return PackageSetError{PackageSetError::Kind::IncompatibleVersions, std::string(package_name),
                             entry.installed->version, entry.available->version};
    } else if (entry.available->version > entry.installed->version) {
      operations.emplace_back(Update{*entry.installed, *entry.available});
    }
  }
  return operations;
}

}  // namespace updater
