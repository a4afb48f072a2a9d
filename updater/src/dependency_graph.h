// The dependency graph of a package set and its traversal: every package reachable from a
// target, each once, every package after the packages it depends on, the target last.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "package_set.h"

namespace updater {

enum class GraphError { CycleDetected, NoSuchNode };
std::string_view to_string(GraphError error);

// Refers to the descriptions of the set it was built from; the set must outlive it.
struct DependencyGraph {
  std::vector<const PackageMetadata*> nodes;
  std::unordered_map<std::string_view, std::size_t> node_of;  // package name -> node number
  std::vector<std::vector<std::size_t>> dependencies;         // node number -> its dependencies
  std::vector<bool> satisfied;  // node number -> satisfied before any traversal (empty: none)
};

// Every package of the set becomes a node; a dependency on a name the set lacks is logged
// ("Unmet dependency: can't find ...") and gets no edge. Requirements are not checked here.
DependencyGraph resolve_dependencies(const PackageSet& set);

// One step of a traversal: a package, the end, or a cycle (which also ends it).
struct TraversalStep {
  const PackageMetadata* package = nullptr;
  bool cycle = false;

  bool finished() const { return package == nullptr && !cycle; }
};

class Traversal {
 public:
  Traversal(const DependencyGraph& graph, std::size_t target);

  TraversalStep next();

 private:
  struct Frame {
    std::size_t node;
    std::size_t next_dependency;
  };

  const DependencyGraph& graph_;
  std::size_t target_;
  std::vector<bool> satisfied_;     // node number -> returned already
  std::vector<bool> current_path_;  // node number -> on path_
  std::vector<Frame> path_;
  bool halted_ = false;
};

// A traversal from the package of that name; nothing (NoSuchNode) when it is not a node.
std::optional<Traversal> dependencies_of(const DependencyGraph& graph, std::string_view package);

}  // namespace updater
