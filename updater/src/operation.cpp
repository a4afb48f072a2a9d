#include "operation.h"

#include <cstdio>
#include <sstream>
#include <utility>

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

// Feeds the node of every package reachable from name to visit, dependencies first; a cycle
// ends the walk without an error.
template <typename Visit>
void walk(const DependencyGraph& graph, std::string_view name, Visit visit) {
  auto traversal = dependencies_of(graph, name);
  if (!traversal) return;
  for (auto step = traversal->next(); step.package; step = traversal->next()) visit(step.node);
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
  constexpr std::size_t none = DependencyGraph::npos;

  // The installed packages that the walk reaches and the available walk does not.
  std::vector<bool> removed(installed_graph.size(), false);
  std::size_t removals = 0;
  walk(installed_graph, name, [&](std::size_t node) {
    removed[node] = true;
    ++removals;
  });
  // Every package the available walk reaches: its available node and its installed node (none
  // when the installed walk does not reach that name).
  std::vector<std::pair<std::size_t, std::size_t>> reached;
  reached.reserve(available_graph.size());
  walk(available_graph, name, [&](std::size_t node) {
    std::size_t from = installed_graph.node_of(available_graph.package(node).name);
    if (from != none && removed[from]) {
      removed[from] = false;
      --removals;
    } else {
      from = none;
    }
    reached.emplace_back(node, from);
  });

  std::vector<Operation> operations;
  operations.reserve(reached.size() + removals);
  for (const auto& [to, from] : reached) {
    if (from == none) {
      operations.emplace_back(Add{available_graph.shared(to)});
      continue;
    }
    const PackageMetadata& old_package = installed_graph.package(from);
    const PackageMetadata& new_package = available_graph.package(to);
    if (old_package.version.major != new_package.version.major) {
      return PackageSetError{PackageSetError::Kind::IncompatibleVersions, new_package.name,
                             old_package.version, new_package.version};
    }
    if (new_package.version > old_package.version) {
      operations.emplace_back(Update{installed_graph.shared(from), available_graph.shared(to)});
    }
  }
  for (std::size_t node = 0; removals > 0 && node < installed_graph.size(); ++node) {
    if (!removed[node]) continue;
    operations.emplace_back(Remove{installed_graph.shared(node)});
    --removals;
  }
  return operations;
}

}  // namespace updater
