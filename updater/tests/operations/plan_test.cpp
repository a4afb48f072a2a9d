/*
 * Checks the order in which dependencies are walked and the operations planned for an update, with
 * hand-written cases and with random sets compared against slow, simple models. Short texts become
 * package sets in make_set(), resolve_dependencies() turns a set into a graph, and the results are
 * reduced to names or sorted texts for comparison. restarting_walk() models the traversal and
 * literal_plan() builds on it to model the plan, so a mistake in the first would also distort the
 * second.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "dependency_graph.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "log.h"
#include "operation.h"

namespace updater {
namespace {

constexpr int kError = 6;

// A set from entries "name version dep1 dep2 ..."; each dependency requires any version.
PackageSet make_set(const std::vector<std::string>& entries) {
  PackageSet set;
  for (const auto& entry : entries) {
    std::istringstream in(entry);
    // The first two words are the name and version, and whatever follows is read as dependencies
    // below.
    std::string name, version, dependency;
    in >> name >> version;
    std::string toml = "name = \"" + name + "\"\nversion = \"" + version +
                       "\"\ndownload_size = 1\ndisk_size = 1\n";
    // The table header ends the top-level keys, so it has to come after them. It is written even
    // without dependencies, since an empty table is valid. For "a 1.0.0 b" the one line under it
    // is "b" = "*".
    toml += "[dependencies]\n";
    while (in >> dependency) toml += "\"" + dependency + "\" = \"*\"\n";
    auto package = parse_package_metadata(toml);
    EXPECT_TRUE(package) << entry;
    // An entry that does not parse is reported with its text and left out, and the set is still
    // returned, because a function with a return value cannot use ASSERT.
    if (package) set.insert(std::move(*package));
  }
  return set;
}

// The names a traversal returns, and whether it ended with a cycle.
std::pair<std::vector<std::string>, bool> traverse(const PackageSet& set,
                                                   const std::string& target) {
  // The graph is kept in a local variable for the whole loop, because the traversal is made from
  // it. The names are copied out, so the result does not depend on either.
  const DependencyGraph graph = resolve_dependencies(set);
  auto traversal = dependencies_of(graph, target);
  EXPECT_TRUE(traversal);
  std::vector<std::string> names;
  for (auto step = traversal->next(); !step.finished(); step = traversal->next()) {
    // A cycle is a step of its own, not the end, so finished() is false for it. The traversal must
    // then be over: the next call has to return a finished step.
    if (step.cycle) {
      EXPECT_TRUE(traversal->next().finished());
      return {names, true};
    }
    names.push_back(step.package->name);
  }
  return {names, false};
}

// Operations as sortable texts: "update a 1.0.0 -> 1.2.0", "add b 1.0.0", "remove c 1.0.0".
std::vector<std::string> describe(const std::vector<Operation>& operations) {
  std::vector<std::string> texts;
  for (const auto& operation : operations) {
    if (auto* update = std::get_if<Update>(&operation)) {
      texts.push_back("update " + update->from->name + " " + to_string(update->from->version) +
                      " -> " + to_string(update->to->version));
    } else if (auto* add = std::get_if<Add>(&operation)) {
      texts.push_back("add " + add->package->name + " " + to_string(add->package->version));
    } else {
      // Anything that is neither an update nor an addition must be a removal; std::get would throw
      // for another kind.
      const auto& removed = *std::get<Remove>(operation).package;
      texts.push_back("remove " + removed.name + " " + to_string(removed.version));
    }
  }
  // Sorting makes the comparison independent of the order of the operations, so tests that use
  // this say nothing about that order.
  std::sort(texts.begin(), texts.end());
  return texts;
}

// A new fixture object is made for each test, so the capture starts empty and whole record lists
// can be compared. Members are built before the constructor body, so the capture already exists
// when init_logging() runs.
class PlanTest : public htest::HandsetTest {
 protected:
  PlanTest() { init_logging(true); }
  htest::LogCapture capture;
};

TEST_F(PlanTest, TraversalReturnsDependenciesFirstAndTheTargetLast) {
  // "lonely" is in the set but cannot be reached from root, so it must not appear in root's walk.
  const PackageSet chain = make_set({"root 1.0.0 a", "a 1.0.0 b", "b 1.0.0", "lonely 1.0.0"});
  EXPECT_EQ(traverse(chain, "root"),
            (std::pair<std::vector<std::string>, bool>{{"b", "a", "root"}, false}));
  EXPECT_EQ(traverse(chain, "lonely"),
            (std::pair<std::vector<std::string>, bool>{{"lonely"}, false}));

  // A diamond: d comes once, before both b and c; the order of b and c is not defined.
  const PackageSet diamond = make_set({"a 1.0.0 b c", "b 1.0.0 d", "c 1.0.0 d", "d 1.0.0"});
  auto [names, cycle] = traverse(diamond, "a");
  EXPECT_FALSE(cycle);
  // This stops the test on a wrong size, since front() and back() need a list that is not empty.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names.front(), "d");
  EXPECT_EQ(names.back(), "a");
  EXPECT_EQ(std::count(names.begin(), names.end(), "d"), 1);
}

TEST_F(PlanTest, CycleEndsTheTraversalAfterThePackagesBeforeIt) {
  // A package that depends on itself is the shortest cycle: it never becomes satisfied, so no name
  // comes out before the cycle is reported.
  EXPECT_EQ(traverse(make_set({"a 1.0.0 a"}), "a"),
            (std::pair<std::vector<std::string>, bool>{{}, true}));
  // root depends on a and x (in that order); x -> y -> x. a comes out before the cycle is met.
  const PackageSet set = make_set({"root 1.0.0 a x", "a 1.0.0", "x 1.0.0 y", "y 1.0.0 x"});
  EXPECT_EQ(traverse(set, "root"), (std::pair<std::vector<std::string>, bool>{{"a"}, true}));
}

// The walk as it is usually described: each step starts again at the target and follows the
// first unsatisfied dependency until it reaches a node whose dependencies are all satisfied.
std::pair<std::vector<std::size_t>, bool> restarting_walk(const DependencyGraph& graph,
                                                          std::size_t target) {
  std::set<std::size_t> satisfied;
  std::vector<std::size_t> order;
  // Each pass either satisfies exactly one node or returns with a cycle, so the loop ends. For
  // root -> a -> b the passes give b, then a, then root.
  while (!satisfied.contains(target)) {
    std::set<std::size_t> path;
    std::size_t node = target;
    while (true) {
      // Meeting a node twice in one pass means that it waits for itself. The nodes already in the
      // order stay in the result.
      if (path.contains(node)) return {order, true};
      path.insert(node);
      const auto deps = graph.dependencies(node);
      // Taking the first unsatisfied dependency in the graph's own order makes the result unique,
      // so the real traversal can be compared with it position by position.
      auto next = std::find_if(deps.begin(), deps.end(),
                               [&](std::size_t d) { return !satisfied.contains(d); });
      if (next == deps.end()) break;
      node = *next;
    }
    satisfied.insert(node);
    order.push_back(node);
  }
  return {order, false};
}

TEST_F(PlanTest, TraversalAgreesWithTheRestartingWalkOnRandomGraphs) {
  // The fixed seed gives the same graphs on every run, so the round and target in a failure
  // message are enough to find the case again.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    const int count = 2 + static_cast<int>(random() % 12);
    std::vector<std::string> entries;
    for (int i = 0; i < count; ++i) {
      std::string entry = "p";
      entry += std::to_string(i) + " 1.0.0";
      // A package counts itself among the backward edges, because k == i fails k > i. It therefore
      // depends on itself about once in 40 times.
      for (int k = 0; k < count; ++k) {
        // Mostly edges to higher numbers (acyclic); now and then one back (a cycle).
        const bool edge = k > i ? random() % 3 == 0 : random() % 40 == 0;
        if (edge) entry += " p" + std::to_string(k);
      }
      entries.push_back(entry);
    }
    const PackageSet set = make_set(entries);
    const DependencyGraph graph = resolve_dependencies(set);
    // Every node serves as a target once, so packages that the others cannot reach are walked too.
    for (std::size_t target = 0; target < graph.size(); ++target) {
      auto expected = restarting_walk(graph, target);
      Traversal traversal(graph, target);
      std::vector<std::size_t> order;
      bool cycle = false;
      for (auto step = traversal.next(); !step.finished(); step = traversal.next()) {
        if (step.cycle) {
          cycle = true;
          break;
        }
        // Names are turned back into node numbers through the graph, since a node's number need
        // not be the number in its name.
        order.push_back(graph.node_of(step.package->name));
      }
      // The order and the cycle flag are compared together, so for a cycle the nodes returned
      // before it must agree as well.
      ASSERT_EQ(std::make_pair(order, cycle), expected)
          << "round " << round << " target " << target;
    }
  }
}

// The plan as it is usually described: both walks enter their packages in one map by name,
// then each entry gives its operation. Sorted texts as describe() gives them, or the names of
// the packages whose major versions differ.
std::pair<std::vector<std::string>, std::set<std::string>> literal_plan(
    const PackageSet& installed, const PackageSet& available, const std::string& target) {
  // The first pointer is the installed package and the second the available one. A new entry
  // starts with both null, so a side that is never filled in marks an addition or a removal.
  std::map<std::string, std::pair<const PackageMetadata*, const PackageMetadata*>> plan;
  const DependencyGraph installed_graph = resolve_dependencies(installed);
  const DependencyGraph available_graph = resolve_dependencies(available);
  // Only the order is used and the cycle flag is dropped, so packages met before a cycle still
  // enter the plan. The loop keeps the whole temporary pair alive although it names only one
  // member.
  for (std::size_t node : restarting_walk(installed_graph, installed_graph.node_of(target)).first) {
    plan[installed_graph.package(node).name].first = &installed_graph.package(node);
  }
  for (std::size_t node : restarting_walk(available_graph, available_graph.node_of(target)).first) {
    plan[available_graph.package(node).name].second = &available_graph.package(node);
  }
  std::vector<std::string> texts;
  std::set<std::string> incompatible;
  for (const auto& [name, entry] : plan) {
    // An entry exists only because one of the walks filled a side, so both pointers are never null
    // together. The major version matters only when both sides are present, and an equal or older
    // available version gives no operation.
    const auto& [from, to] = entry;
    if (!to) {
      texts.push_back("remove " + name + " " + to_string(from->version));
    } else if (!from) {
      texts.push_back("add " + name + " " + to_string(to->version));
    } else if (from->version.major != to->version.major) {
      incompatible.insert(name);
    } else if (to->version > from->version) {
      texts.push_back("update " + name + " " + to_string(from->version) + " -> " +
                      to_string(to->version));
    }
  }
  // The map is in order of names, but the texts start with the kind of operation, so they still
  // have to be sorted.
  std::sort(texts.begin(), texts.end());
  return {texts, incompatible};
}

TEST_F(PlanTest, UpdateOperationsAgreeWithTheLiteralPlanOnRandomSets) {
  std::mt19937 random(11);
  // The first four share major version 1 and are picked by random() % 4; the last is the rare
  // major change. The pre-release lies between 1.1.0 and 1.2.0, so it can be either end of an
  // update.
  const char* versions[] = {"1.0.0", "1.1.0", "1.2.0-rc.1", "1.2.0", "2.0.0"};
  for (int round = 0; round < 300; ++round) {
    const int count = 2 + static_cast<int>(random() % 12);
    std::vector<std::string> sides[2];
    // The two sides are drawn separately, so a package may be missing from one of them or have
    // other dependencies there.
    for (auto& entries : sides) {
      for (int i = 0; i < count; ++i) {
        if (i > 0 && random() % 5 == 0) continue;  // p0, the target, is always there
        // Mostly one major version, now and then another.
        std::string entry = std::string("p") + std::to_string(i) + " " + versions[random() % 4];
        if (random() % 30 == 0) entry = std::string("p") + std::to_string(i) + " " + versions[4];
        // An edge may name a package that was left out above, so unmet dependencies are part of
        // the random input.
        for (int k = 0; k < count; ++k) {
          const bool edge = k > i ? random() % 3 == 0 : random() % 40 == 0;
          if (edge) entry += std::string(" p") + std::to_string(k);
        }
        entries.push_back(entry);
      }
    }
    const PackageSet installed = make_set(sides[0]);
    const PackageSet available = make_set(sides[1]);
    const auto [texts, incompatible] = literal_plan(installed, available, "p0");
    auto result = update_operations(installed, "p0", available);
    if (incompatible.empty()) {
      ASSERT_TRUE(result) << "round " << round;
      ASSERT_EQ(describe(*result), texts) << "round " << round;
    } else {
      // Several packages may differ in major version, and which of them is reported is left open,
      // so any name from the model's set is accepted.
      ASSERT_FALSE(result) << "round " << round;
      EXPECT_EQ(result.error().kind, PackageSetError::Kind::IncompatibleVersions);
      EXPECT_TRUE(incompatible.contains(result.error().name)) << "round " << round;
    }
  }
}

TEST_F(PlanTest, APlanKeepsItsPackagesWhenTheSetsAreReplaced) {
  PackageSet installed = make_set({"root 1.0.0 a", "a 1.0.0"});
  PackageSet available = make_set({"root 1.1.0 b", "b 1.0.0"});
  auto result = update_operations(installed, "root", available);
  ASSERT_TRUE(result);
  // The old contents go in three ways: one package is erased, one set is assigned over and the
  // other is emptied. The plan still has to describe a, b and both versions of root, so it cannot
  // rely on the sets to keep them.
  installed.erase("a");
  installed = make_set({"root 9.0.0"});
  available = PackageSet{};
  EXPECT_EQ(describe(*result), (std::vector<std::string>{"add b 1.0.0", "remove a 1.0.0",
                                                         "update root 1.0.0 -> 1.1.0"}));
}

TEST_F(PlanTest, UnknownTargetIsNoSuchNodeAndUnmetDependenciesAreLogged) {
  const PackageSet set = make_set({"a 1.0.0 ghost", "b 1.0.0"});
  const DependencyGraph graph = resolve_dependencies(set);
  EXPECT_FALSE(dependencies_of(graph, "nobody"));
  // The records are compared before traverse() is called, because that resolves the set again and
  // would log the same line a second time.
  EXPECT_EQ(capture.records(),
            (std::vector<htest::LogRecord>{{kError, "updater::package_set",
                                            "Unmet dependency: can't find ghost needed by a"}}));
  // A dependency that was not found is left out of the graph, so a counts as satisfied and the
  // walk ends normally.
  EXPECT_EQ(traverse(set, "a").first, std::vector<std::string>{"a"});
  EXPECT_EQ(to_string(GraphError::CycleDetected), "CycleDetected");
  EXPECT_EQ(to_string(GraphError::NoSuchNode), "NoSuchNode");
}

// A row that expects an error holds its debug text as the only element of expected; an empty list
// means success with nothing to do.
struct PlanCase {
  std::string name;
  std::vector<std::string> installed, available;
  std::vector<std::string> expected;  // sorted operation texts, or the error's debug text
};

TEST_F(PlanTest, UpdateOperations) {
  // In the last row the installed walk goes from root to a, which depends on itself, so it ends
  // with no packages. The available walk gives only root, which therefore looks new and is added
  // although it is installed. The "nothing newer" row shows that an older available version, 1.0.5
  // against 1.1.0, is not a downgrade.
  const std::vector<PlanCase> cases = {
      {"update, add and remove",
       {"root 1.0.0 a c", "a 1.0.0", "c 1.0.0"},
       {"root 1.1.0 a b", "a 1.2.0", "b 1.0.0"},
       {"add b 1.0.0", "remove c 1.0.0", "update a 1.0.0 -> 1.2.0", "update root 1.0.0 -> 1.1.0"}},
      {"nothing newer", {"root 1.0.0 a", "a 1.1.0"}, {"root 1.0.0 a", "a 1.0.5"}, {}},
      {"pre-release below its release", {"root 1.0.0"}, {"root 1.0.0-beta"}, {}},
      {"pre-release update",
       {"root 1.0.0-beta"},
       {"root 1.0.0"},
       {"update root 1.0.0-beta -> 1.0.0"}},
      {"unreachable packages untouched",
       {"root 1.0.0", "other 1.0.0"},
       {"root 1.0.0", "other 1.5.0"},
       {}},
      {"major change of a dependency",
       {"root 1.0.0 a", "a 1.0.0"},
       {"root 1.1.0 a", "a 2.0.0"},
       {"IncompatibleVersions(\"a\", 1.0.0, 2.0.0)"}},
      {"missing from installed", {"other 1.0.0"}, {"root 1.0.0"}, {"NoSuchPackage"}},
      {"missing from available", {"root 1.0.0"}, {"other 1.0.0"}, {"NoSuchPackage"}},
      {"cycle stops the walk before the target",
       {"root 1.0.0 a", "a 1.0.0 a"},
       {"root 1.0.0", "a 1.0.0"},
       {"add root 1.0.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PackageSet installed = make_set(c.installed);
    const PackageSet available = make_set(c.available);
    auto result = update_operations(installed, "root", available);
    // An unexpected error turns into a text that matches no operation, so it fails the comparison
    // instead of passing for an empty plan.
    if (!result) {
      EXPECT_EQ(std::vector<std::string>{result.error().debug_text()}, c.expected);
    } else {
      EXPECT_EQ(describe(*result), c.expected);
    }
  }
}

TEST_F(PlanTest, BothWholeSetsAreResolvedOnEveryPlan) {
  // Neither x nor y can be reached from root, so a plan that resolved only what the target needs
  // would log nothing. The unmet dependencies are logged, yet the plan still succeeds.
  const PackageSet installed = make_set({"root 1.0.0", "x 1.0.0 gone"});
  const PackageSet available = make_set({"root 1.0.0", "y 1.0.0 missing"});
  ASSERT_TRUE(update_operations(installed, "root", available));
  EXPECT_TRUE(
      capture.has(kError, "updater::package_set", "Unmet dependency: can't find gone needed by x"));
  EXPECT_TRUE(capture.has(kError, "updater::package_set",
                          "Unmet dependency: can't find missing needed by y"));
}

}  // namespace
}  // namespace updater
