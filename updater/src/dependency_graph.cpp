/*
 * Turns a package set into a graph held in flat vectors and walks it depth first, giving
 * dependencies before the packages that need them. resolve_dependencies() builds the name index
 * first and the edges second, since each edge comes from a node_of() lookup in that index.
 * dependencies_of() uses the same lookup to find the target and starts a Traversal there. Each
 * next() call carries the walk on to one more package, until the target has been returned or a
 * cycle ends it. The Traversal keeps a reference to the graph, which must outlive it.
 */
#include "dependency_graph.h"

#include <bit>
#include <functional>

#include "log.h"

namespace updater {

std::string_view to_string(GraphError error) {
  return error == GraphError::CycleDetected ? "CycleDetected" : "NoSuchNode";
}

namespace {

// Up to 65536 slots, the slot number uses only hash bits below these, so the tag can tell apart
// names that start at the same slot.
std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 16); }

}  // namespace

std::size_t DependencyGraph::node_of(std::string_view wanted) const {
  const std::size_t hash = std::hash<std::string_view>{}(wanted);
  const std::uint32_t tag = tag_of(hash);
  const std::size_t mask = slots_.size() - 1;
  // An unknown name ends at a free slot, which index_names() guarantees. If two nodes share a
  // name, the lower one is found, as it was stored first.
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const Slot& entry = slots_[slot];
    if (entry.node == 0) return npos;
    if (entry.tag == tag && name(entry.node - 1) == wanted) return entry.node - 1;
  }
}

void DependencyGraph::index_names() {
  name_start_.reserve(size() + 1);
  for (const PackageMetadata& package : *set_) {
    name_start_.push_back(names_.size());
    names_ += package.name;
  }
  name_start_.push_back(names_.size());
  // Three names give bit_ceil(8) = 8 slots, an empty set gives 2, so a free slot remains and the
  // mask works.
  slots_.assign(std::bit_ceil(2 * size() + 2), Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t node = 0; node < size(); ++node) {
    const std::size_t hash = std::hash<std::string_view>{}(name(node));
    std::size_t slot = hash & mask;
    while (slots_[slot].node != 0) slot = (slot + 1) & mask;
    slots_[slot] = Slot{static_cast<std::uint32_t>(node + 1), tag_of(hash)};
  }
}

DependencyGraph resolve_dependencies(const PackageSet& set) {
  DependencyGraph graph(set);
  graph.index_names();
  graph.first_edge_.reserve(set.size() + 1);
  graph.edges_.reserve(set.size());
  for (std::size_t node = 0; node < set.size(); ++node) {
    graph.first_edge_.push_back(graph.edges_.size());
    const PackageMetadata& package = graph.package(node);
    for (const auto& [dependency_name, dependency] : package.dependencies) {
      const std::size_t found = graph.node_of(dependency.package_name);
      if (found == DependencyGraph::npos) {
        log(Level::Error, "updater::package_set", "Unmet dependency: can't find ",
            dependency.package_name, " needed by ", package.name);
        continue;
      }
      graph.edges_.push_back(found);
    }
  }
  graph.first_edge_.push_back(graph.edges_.size());
  return graph;
}

Traversal::Traversal(const DependencyGraph& graph, std::size_t target)
    : graph_(graph),
      target_(target),
      satisfied_(graph.size(), false),
      current_path_(graph.size(), false) {}

// Walks down from the target along the first dependency not yet satisfied until it reaches a
// node whose dependencies are all satisfied, and returns that node. The walk keeps its path
// between steps instead of starting again at the target: every node on the path has had its
// earlier dependencies satisfied already, so a fresh walk would arrive at the same place.
TraversalStep Traversal::next() {
  // After a cycle was reported, further calls return a finished step without the cycle flag.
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
    const auto dependencies = graph_.dependencies(frame.node);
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
      // May move the frames, so frame must not be used afterwards; the loop fetches back() again.
      path_.push_back({dependency, 0});
      current_path_[dependency] = true;
      continue;
    }
    // Copied first, because pop_back() ends the life of frame.
    const std::size_t node = frame.node;
    path_.pop_back();
    current_path_[node] = false;
    satisfied_[node] = true;
    return {&graph_.package(node), false, node};
  }
}

std::optional<Traversal> dependencies_of(const DependencyGraph& graph, std::string_view package) {
  const std::size_t node = graph.node_of(package);
  if (node == DependencyGraph::npos) return std::nullopt;
  return Traversal(graph, node);
}

}  // namespace updater
