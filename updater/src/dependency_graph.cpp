#include "dependency_graph.h"

#include "log.h"

namespace updater {

std::string_view to_string(GraphError error) {
  return error == GraphError::CycleDetected ? "CycleDetected" : "NoSuchNode";
}

DependencyGraph resolve_dependencies(const PackageSet& set) {
  DependencyGraph graph;
  graph.nodes.reserve(set.size());
  graph.node_of.reserve(set.size());
  for (const auto& [name, package] : set) {
    graph.node_of.emplace(package.name, graph.nodes.size());
    graph.nodes.push_back(&package);
  }
  graph.dependencies.resize(graph.nodes.size());
  for (std::size_t node = 0; node < graph.nodes.size(); ++node) {
    const PackageMetadata& package = *graph.nodes[node];
    for (const auto& [dependency_name, dependency] : package.dependencies) {
      auto found = graph.node_of.find(dependency.package_name);
      if (found == graph.node_of.end()) {
        log(Level::Error, "updater::package_set", "Unmet dependency: can't find ",
            dependency.package_name, " needed by ", package.name);
        continue;
      }
      graph.dependencies[node].push_back(found->second);
    }
  }
  return graph;
}

Traversal::Traversal(const DependencyGraph& graph, std::size_t target)
    : graph_(graph),
      target_(target),
      satisfied_(graph.satisfied),
      current_path_(graph.nodes.size(), false) {
  satisfied_.resize(graph.nodes.size(), false);
}

// Walks down from the target along the first dependency not yet satisfied until it reaches a
// node whose dependencies are all satisfied, and returns that node. The walk keeps its path
// between steps instead of starting again at the target: every node on the path has had its
// earlier dependencies satisfied already, so a fresh walk would arrive at the same place.
TraversalStep Traversal::next() {
  if (halted_) return {};
  if (satisfied_[target_]) {
    halted_ = true;
    return {};
  }
  if (path_.empty()) {
    path_.push_back({target_, 0});
    current_path_[target_] = true;
  }
  while (true) {
    Frame& frame = path_.back();
    const auto& dependencies = graph_.dependencies[frame.node];
    while (frame.next_dependency < dependencies.size() &&
           satisfied_[dependencies[frame.next_dependency]]) {
      ++frame.next_dependency;
    }
    if (frame.next_dependency < dependencies.size()) {
      const std::size_t dependency = dependencies[frame.next_dependency];
      if (current_path_[dependency]) {
        halted_ = true;
        return {nullptr, true};
      }
      path_.push_back({dependency, 0});
      current_path_[dependency] = true;
      continue;
    }
    const std::size_t node = frame.node;
    path_.pop_back();
    current_path_[node] = false;
    satisfied_[node] = true;
    return {graph_.nodes[node], false};
  }
}

std::optional<Traversal> dependencies_of(const DependencyGraph& graph, std::string_view package) {
  auto found = graph.node_of.find(package);
  if (found == graph.node_of.end()) return std::nullopt;
  return Traversal(graph, found->second);
}

}  // namespace updater
