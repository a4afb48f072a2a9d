// Symbolic links in the folders of an installation's paths: they are followed while they lead
// under the root, and a path that leads outside through one, at any component, fails the step
// with nothing outside changed. Folders moved while a path is walked take the walk along at
// most.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "root_folder.h"
#include "steps_fixture.h"

namespace updater {
namespace {

using namespace steps_test;

// Everything under a folder as "type mode contents-or-link", by path relative to it.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat status {};
    EXPECT_EQ(lstat(entry.path().c_str(), &status), 0);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o ", static_cast<unsigned>(status.st_mode));
    std::string text = mode;
    if (S_ISLNK(status.st_mode)) text += fs::read_symlink(entry.path()).string();
    if (S_ISREG(status.st_mode)) text += htest::read_file(entry.path().string());
    state[entry.path().lexically_relative(folder).string()] = text;
  }
  return state;
}

class RootLinksTest : public PackageStepsTest {
 protected:
  RootLinksTest() : outside((root.dir() / "outside").string()) {}

  // A folder "outside/d" (0750) holding "file" (0640) beside the root, and "real/kept" (0755
  // and 0644) in the root.
  void lay_out() {
    fs::remove_all(config.root_path);
    fs::remove_all(outside);
    spill(outside + "/d/file", "outside");
    ASSERT_EQ(chmod((outside + "/d/file").c_str(), 0640), 0);
    ASSERT_EQ(chmod((outside + "/d").c_str(), 0750), 0);
    spill(target("real/kept"), "kept");
    ASSERT_EQ(chmod(target("real").c_str(), 0755), 0);
  }
  // Makes the links: each a path under the root (or, after "%", under the outside folder) and
  // what it names, "@" standing for the root path and "%" for the outside folder.
  void link(const std::vector<std::pair<std::string, std::string>>& links) {
    for (auto [at, names] : links) {
      if (names.starts_with('@')) names = config.root_path + names.substr(1);
      if (names.starts_with('%')) names = outside + names.substr(1);
      const std::string place = at.starts_with('%') ? outside + at.substr(1) : target(at);
      fs::create_directories(fs::path(place).parent_path());
      fs::create_symlink(names, place);
    }
  }

  std::string outside;
};

ZipEntry folder(const std::string& name, unsigned mode = 0777) {
  return {name, "", (kUnixDir | mode) << 16};
}
ZipEntry file(const std::string& name) { return {name, "new " + name, (kUnixFile | 0666) << 16}; }

TEST_F(RootLinksTest, APathThatLeavesTheRootThroughALinkFailsAndChangesNothingOutside) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<ZipEntry> entries;
    std::string failing;  // the entry that fails the installation
  };
  const std::vector<Case> cases = {
      {"a directory entry at a link to a folder outside",
       {{"data", "%/d"}},
       {folder("data/")},
       "data/"},
      {"a directory entry at a chain of links",
       {{"up", "../outside"}, {"d2", "up/d"}},
       {folder("d2/")},
       "d2/"},
      {"a file in a folder that links outside", {{"lib", "%/d"}}, {file("lib/file")}, "lib/file"},
      {"a new file in a folder that links outside",
       {{"lib", "../outside/d"}},
       {file("lib/new")},
       "lib/new"},
      {"a folder to make in a folder that links outside",
       {{"lib", "%/d"}},
       {file("lib/sub/file")},
       "lib/sub/file"},
      {"a directory entry in a folder that links outside",
       {{"lib", "%/d"}},
       {folder("lib/sub/", 0700)},
       "lib/sub/"},
      {"a file through a chain of folder links",
       {{"a", "b"}, {"b", "../outside/d"}},
       {file("a/file")},
       "a/file"},
      {"a link deeper in the path",
       {{"real/out", "../../outside"}},
       {file("real/out/d/file")},
       "real/out/d/file"},
      {"an absolute link", {{"abs", "%"}}, {folder("abs/d/", 0700)}, "abs/d/"},
      {"a link to the root's parent",
       {{"parent", "@/.."}},
       {file("parent/outside/d/file")},
       "parent/outside/d/file"},
      {"a link at the path of a file entry leading to a folder outside",
       {{"real/f", "%/d"}},
       {file("real/f/file")},
       "real/f/file"},
      {"a link outside, then one back into the root",
       {{"out", "%/d"}, {"%/d/in", "@/real"}},
       {file("out/in/file")},
       "out/in/file"},
      {"a link outside, then one back to the root's folder",
       {{"out", "../outside/d"}, {"%/d/back", "@"}},
       {folder("out/back/", 0700)},
       "out/back/"},
      {"entries before the failing one stay",
       {{"lib", "%/d"}},
       {file("first.txt"), file("lib/file"), file("third.txt")},
       "lib/file"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    capture.clear();
    fs::remove(calls_file());
    lay_out();
    link(row.links);
    const auto outside_before = snapshot(outside);
    const PackageMetadata pkg = package("pkg", "1.0.0", "service = \"s\"\n");
    write_zip(archive_path(pkg), row.entries);

    EXPECT_EQ(extract_package(config, pkg), StepResult::Failed);
    EXPECT_TRUE(capture.has(kError, kTarget,
                            "Unexpected ZIP error: entry outside the root path: " + row.failing));
    EXPECT_EQ(snapshot(outside), outside_before);
    EXPECT_EQ(htest::read_file(target("real/kept")), "kept");
    EXPECT_EQ(mode_of(target("real")), 0755u);
    if (row.entries.front().name == "first.txt") {
      EXPECT_EQ(htest::read_file(target("first.txt")), "new first.txt");
      EXPECT_FALSE(fs::exists(target("third.txt")));
    }
    EXPECT_FALSE(fs::exists(installed_description_path(config, pkg)));
    EXPECT_EQ(calls(), "");
  }
}

// Links that lead to places under the root are followed, whatever way they take there.
TEST_F(RootLinksTest, LinksThatStayUnderTheRootAreFollowed) {
  lay_out();
  link({{"alias", "real"},
        {"absolute", "@/real"},
        {"round", "../target/real"},
        {"real/up", ".."},
        {"chain", "alias"},
        {"real/self", "."}});
  ASSERT_EQ(fs::path(config.root_path).filename(), "target");
  const auto outside_before = snapshot(outside);
  const PackageMetadata pkg = package("pkg", "1.0.0");
  write_zip(archive_path(pkg), {file("alias/a.txt"), file("absolute/sub/b.txt"),
                                file("round/c.txt"), file("real/up/d.txt"), folder("chain/", 0700),
                                folder("real/self/made/", 0750), file("chain/kept")});

  ASSERT_EQ(extract_package(config, pkg), StepResult::Succeeded);
  EXPECT_EQ(htest::read_file(target("real/a.txt")), "new alias/a.txt");
  EXPECT_EQ(htest::read_file(target("real/sub/b.txt")), "new absolute/sub/b.txt");
  EXPECT_EQ(htest::read_file(target("real/c.txt")), "new round/c.txt");
  EXPECT_EQ(htest::read_file(target("d.txt")), "new real/up/d.txt");
  EXPECT_EQ(htest::read_file(target("real/kept")), "new chain/kept");
  EXPECT_EQ(mode_of(target("real")), 0700u);
  EXPECT_EQ(mode_of(target("real/made")), 0750u);
  for (const char* name : {"alias", "absolute", "round", "real/up", "chain", "real/self"}) {
    EXPECT_TRUE(fs::is_symlink(target(name))) << name;
  }
  EXPECT_EQ(snapshot(outside), outside_before);
}

// A root path that is itself a link names the folder it leads to: everything under that folder
// is under the root.
TEST_F(RootLinksTest, ARootPathThatIsALinkIsFollowed) {
  lay_out();
  const std::string real_root = config.root_path;
  config.root_path = (root.dir() / "root-link").string();
  fs::create_symlink(real_root, config.root_path);
  fs::create_symlink(real_root + "/real", real_root + "/alias");
  const PackageMetadata pkg = package("pkg", "1.0.0");
  write_zip(archive_path(pkg), {file("alias/a.txt"), file("new/b.txt")});

  ASSERT_EQ(extract_package(config, pkg), StepResult::Succeeded);
  EXPECT_EQ(htest::read_file(real_root + "/real/a.txt"), "new alias/a.txt");
  EXPECT_EQ(htest::read_file(real_root + "/new/b.txt"), "new new/b.txt");
}

// A removal deletes nothing when a listed file's folder leads outside through a link; a link
// at a listed path is deleted itself, never followed.
TEST_F(RootLinksTest, ARemovalNeverDeletesThroughALinkLeavingTheRoot) {
  lay_out();
  link({{"lib", "%/d"}, {"alias", "real"}, {"outlink", "%/d/file"}});
  const auto outside_before = snapshot(outside);
  const PackageMetadata evil =
      package("evil", "1.0.0", "files = [\"alias/kept\", \"lib/file\"]\nservice = \"e\"\n");
  spill(installed_description_path(config, evil), "description");

  EXPECT_EQ(remove_package(config, evil), StepResult::Failed);
  EXPECT_TRUE(capture.has(kError, kTarget,
                          "Refusing to remove package file outside the root path: lib/file"));
  EXPECT_EQ(htest::read_file(target("real/kept")), "kept");
  EXPECT_TRUE(fs::exists(installed_description_path(config, evil)));
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(snapshot(outside), outside_before);

  const PackageMetadata fine =
      package("fine", "1.0.0", "files = [\"alias/kept\", \"outlink\"]\nservice = \"f\"\n");
  spill(installed_description_path(config, fine), "description");
  EXPECT_EQ(remove_package(config, fine), StepResult::Succeeded);
  EXPECT_FALSE(fs::exists(target("real/kept")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target("outlink"))));
  EXPECT_TRUE(fs::is_symlink(target("alias")));
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_EQ(calls(), "stop f\n");
}

// A walk holds the folders it came through open, 256 at most below the root's: a path that
// leads deeper fails before it makes a folder there.
TEST_F(RootLinksTest, AWalkGoesAtMost256FoldersDeep) {
  std::string deepest;
  for (int depth = 0; depth < 256; ++depth) deepest += "a/";
  const PackageMetadata pkg = package("pkg", "1.0.0");
  write_zip(archive_path(pkg), {file(deepest + "file"), file(deepest + "a/file")});

  EXPECT_EQ(extract_package(config, pkg), StepResult::Failed);
  EXPECT_TRUE(capture.has(kError, kTarget, "Unexpected IO error: File name too long"));
  EXPECT_EQ(htest::read_file(target(deepest + "file")), "new " + deepest + "file");
  EXPECT_EQ(names_under(target(deepest)), std::set<std::string>{"file"});
}

// Runs a move once, before the walks' step number step (counted over every walk from 0), as
// another user could between two steps; counts the steps.
class MoveAtStep {
 public:
  MoveAtStep(int step, std::function<void()> move) {
    detail::before_walk_step = [this, step, move = std::move(move)](int) {
      if (steps_++ == step) move();
    };
  }
  ~MoveAtStep() { detail::before_walk_step = nullptr; }
  MoveAtStep(const MoveAtStep&) = delete;
  MoveAtStep& operator=(const MoveAtStep&) = delete;

  int steps() const { return steps_; }

 private:
  int steps_ = 0;
};

// The regular files under the folders that hold text.
int files_holding(const std::vector<std::string>& folders, const std::string& text) {
  int count = 0;
  for (const auto& folder : folders) {
    if (!fs::exists(folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_symlink() && entry.is_regular_file() &&
          htest::read_file(entry.path()) == text) {
        ++count;
      }
    }
  }
  return count;
}

// A folder on an entry's path that another user renames out of the root, or swaps with a
// folder outside, between two steps of the walk takes the walk along at most: a ".." in a
// link's text goes back to the folder the walk came from, never to the moved folder's parent
// outside. Whatever moves when, the change lands under the root or in a moved folder, and
// nothing else outside is written, given a mode, made or deleted.
class FolderMovesTest : public RootLinksTest {
 public:
  enum class Change { Write, Mode, MakeFolder, Remove };

 protected:
  // The same tree in the root and outside: F/d/s, links F/rel, F/abs and F/up that go down
  // into it, or up past the root, and climb back to "in", and "in" with "file" and a leftover
  // temporary file. Outside, "in" and "target/in" (0700, their files 0640) are what no row
  // moves: they stand where a walk that climbs out of a moved folder lands.
  void lay_out_both() {
    fs::remove_all(config.root_path);
    fs::remove_all(outside);
    ASSERT_EQ(fs::path(config.root_path).filename(), "target");
    for (const auto& base : {config.root_path, outside}) {
      fs::create_directories(base + "/F/d/s");
      fs::create_symlink("d/s/../../../in", base + "/F/rel");
      fs::create_symlink(config.root_path + "/F/d/s/../../../in", base + "/F/abs");
      fs::create_symlink("d/s/../../../../target/in", base + "/F/up");
      spill(base + "/in/.updater\\1-1", "leftover");
    }
    spill(target("in/file"), "old");
    for (const auto& in : {outside + "/in", outside + "/target/in"}) {
      spill(in + "/file", "outside");
      ASSERT_EQ(chmod((in + "/file").c_str(), 0640), 0);
      ASSERT_EQ(chmod(in.c_str(), 0700), 0);
    }
  }

  // Runs the change at link/below once for every folder on the way, every step and both kinds
  // of move (a rename out of the root, a swap with the folder at the same place outside).
  void move_at_every_step(const std::string& link, Change change, const std::string& below) {
    const std::string name = link + "/" + below;
    const bool removal = change == Change::Remove;
    const std::string extra = removal ? "files = [\"" + name + "\"]\n" : "";
    const PackageMetadata pkg = package("pkg", "1.0.0", extra);
    write_zip(archive_path(pkg), {change == Change::Mode ? folder(name) : file(name)});
    for (const std::string moving : {"", "F", "F/d", "F/d/s", "in"}) {
      for (const bool exchange : {false, true}) {
        for (int step = 0;; ++step) {
          SCOPED_TRACE(name + ", " + (exchange ? "swapping " : "moving ") + "the folder \"" +
                       moving + "\" before step " + std::to_string(step));
          ASSERT_LT(step, 100);
          capture.clear();
          lay_out_both();
          // Where the folder goes, under outside ("" for outside itself).
          const std::string away =
              exchange ? moving : (moving.empty() ? "target" : moving) + "-moved";
          const auto before = outside_unmoved(away);
          if (removal) spill(installed_description_path(config, pkg), "description");
          const std::string from = moving.empty() ? config.root_path : target(moving);
          const std::string to = away.empty() ? outside : outside + "/" + away;

          StepResult result;
          int steps = 0;
          {
            const MoveAtStep mover(step, [&] {
              const unsigned flags = exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
              EXPECT_EQ(renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags), 0);
            });
            result = removal ? remove_package(config, pkg) : extract_package(config, pkg);
            steps = mover.steps();
          }

          EXPECT_EQ(outside_unmoved(away), before);
          const int written = files_holding({config.root_path, outside}, "new " + name);
          if (result == StepResult::Succeeded) {
            EXPECT_EQ(written, change == Change::Write || change == Change::MakeFolder ? 1 : 0);
          } else {
            // Only where the root itself moves before the walk came through it.
            EXPECT_EQ(moving, "");
            EXPECT_EQ(written, 0);
            EXPECT_TRUE(capture.has(
                kError, kTarget,
                removal ? "Refusing to remove package file outside the root path: " + name
                        : "Unexpected ZIP error: entry outside the root path: " + name));
          }
          if (steps <= step) break;  // the last run moved nothing
        }
      }
    }
  }

  // Everything outside but the folder at away, where a move took a folder of the root.
  std::map<std::string, std::string> outside_unmoved(const std::string& away) {
    auto state = snapshot(outside);
    std::erase_if(state, [&](const auto& entry) {
      return away.empty() || entry.first == away || entry.first.starts_with(away + "/");
    });
    return state;
  }
};

struct FolderMove {
  const char* name;
  const char* link;
  FolderMovesTest::Change change;
  const char* below;
};

class FolderMoves : public FolderMovesTest, public testing::WithParamInterface<FolderMove> {};

// Each change through a link whose folders move at every step of the walk. F/up climbs above the
// root: the root itself may move too, and the walk goes on from the folder the root stood in,
// never from the one it stands in now.
TEST_P(FolderMoves, StayUnderTheRootOrInTheMovedFolder) {
  move_at_every_step(GetParam().link, GetParam().change, GetParam().below);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FolderMoves,
    testing::Values(FolderMove{"FileThroughARelativeLink", "F/rel", FolderMovesTest::Change::Write,
                               "file"},
                    FolderMove{"FileThroughAnAbsoluteLink", "F/abs",
                               FolderMovesTest::Change::Write, "file"},
                    FolderMove{"FileThroughALinkAboveTheRoot", "F/up",
                               FolderMovesTest::Change::Write, "file"},
                    FolderMove{"FolderMode", "F/rel", FolderMovesTest::Change::Mode, ""},
                    FolderMove{"FolderMade", "F/rel", FolderMovesTest::Change::MakeFolder,
                               "new/file"},
                    FolderMove{"FileRemoved", "F/rel", FolderMovesTest::Change::Remove, "file"}),
    [](const testing::TestParamInfo<FolderMove>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace updater
