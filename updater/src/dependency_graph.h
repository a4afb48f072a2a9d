// The dependency graph of a package set and its traversal: every package reachable from a
// target, each once, every package after the packages it depends on, the target last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package_set.h"

namespace updater {

enum class GraphError { CycleDetected, NoSuchNode };
std::string_view to_string(GraphError error);

// Refers to the set it was built from, which must outlive it. The nodes are the set's
// positions; everything else is held in flat tables.
class DependencyGraph {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  explicit DependencyGraph(const PackageSet& set) : set_(&set) {}

  std::size_t size() const { return set_->size(); }
  const PackageMetadata& package(std::size_t node) const { return (*set_)[node]; }
  // A reference to the node's description that outlives the set (PackageSet::share).
  SharedPackage shared(std::size_t node) const { return set_->share(node); }
  // The node numbers of the node's dependencies, in the order of its description.
  std::span<const std::size_t> dependencies(std::size_t node) const {
    return {edges_.data() + first_edge_[node], edges_.data() + first_edge_[node + 1]};
  }
  // The node of the package of that name, or npos.
  std::size_t node_of(std::string_view name) const;

 private:
  friend DependencyGraph resolve_dependencies(const PackageSet& set);

  struct Slot {
    std::uint32_t node = 0;  // node + 1, or 0 for a free slot
    std::uint32_t tag = 0;   // the upper bits of the name's hash
  };

  void index_names();
  std::string_view name(std::size_t node) const {
    return {names_.data() + name_start_[node], name_start_[node + 1] - name_start_[node]};
  }

  const PackageSet* set_;
  std::vector<std::size_t> first_edge_;  // node -> its first edge in edges_; one more at the end
  std::vector<std::size_t> edges_;       // the dependencies of node 0, then of node 1, ...
  // The names of all nodes one after the other, where each starts; one more start at the end.
  std::string names_;
  std::vector<std::size_t> name_start_;
  // Open addressing by name hash, a power of two long, at most half of the slots taken.
  std::vector<Slot> slots_;
};

// Every package of the set becomes a node; a dependency on a name the set lacks is logged
// ("Unmet dependency: can't find ...") and gets no edge. Requirements are not checked here.
DependencyGraph resolve_dependencies(const PackageSet& set);

// One step of a traversal: a package, the end, or a cycle (which also ends it).
struct TraversalStep {
  const PackageMetadata* package = nullptr;
  bool cycle = false;
  std::size_t node = DependencyGraph::npos;  // the package's node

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
