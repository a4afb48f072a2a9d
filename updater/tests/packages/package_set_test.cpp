/*
 * Writes description files into an installed directory, loads them into a PackageSet and checks
 * which packages are held, which files survive and what is logged. Tests that depend on which file
 * is met first call load_package_entries with an explicit list, while the others let
 * load_package_set read the directory. The last two tests build sets in memory to check
 * requirement lookup and the independence of copies and shared references. Loading can delete a
 * superseded file, so the state on disk is part of the result.
 */
#include "package_set.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "log.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
constexpr int kError = 6;

// The extra text goes last so that it may open a table such as [dependencies]; a top-level key
// placed after a table header would belong to that table.
std::string description(const std::string& name, const std::string& version,
                        const std::string& extra = "") {
  return "name = \"" + name + "\"\nversion = \"" + version +
         "\"\ndownload_size = 10\ndisk_size = 20\n" + extra;
}

class PackageSetTest : public htest::HandsetTest {
 protected:
  PackageSetTest() : dir((root.dir() / "installed").string()) {
    init_logging(true);
    fs::create_directories(dir);
  }

  void write(const std::string& file_name, const std::string& text) const {
    std::ofstream(dir + "/" + file_name, std::ios::binary) << text;
  }
  bool exists(const std::string& file_name) const { return fs::exists(dir + "/" + file_name); }

  // Gives "absent" for a package not in the set, so one string comparison covers both presence and
  // version.
  std::string version_of(const PackageSet& set, const std::string& name) const {
    const PackageMetadata* package = set.find(name);
    return package ? to_string(package->version) : "absent";
  }

  std::string dir;
  htest::LogCapture capture;
};

// The two failures are reported differently: a missing path gives the fixed text NoSuchPath, a
// plain file the system's own text for ENOTDIR.
TEST_F(PackageSetTest, MissingDirectoryIsNoSuchPathAndAFileCannotBeListed) {
  const auto missing = load_package_set(dir + "/nothing");
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.error(), "NoSuchPath");
  write("plain", "x");
  const auto plain = load_package_set(dir + "/plain");
  EXPECT_FALSE(plain);
  EXPECT_EQ(plain.error(), std::strerror(ENOTDIR));
}

TEST_F(PackageSetTest, LoadsEveryWellNamedDescription) {
  write("a-1.0.0.toml", description("a", "1.0.0"));
  write("b-2.0.0-rc.1.toml", description("b", "2.0.0-rc.1", "[dependencies]\na = \"1\"\n"));
  auto set = load_package_set(dir);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->size(), 2u);
  EXPECT_EQ(version_of(*set, "a"), "1.0.0");
  EXPECT_EQ(version_of(*set, "b"), "2.0.0-rc.1");
  EXPECT_TRUE(capture.records().empty());
  auto listing = version_listing(*set);
  // Sorted first so that the check does not depend on the order of the listing.
  std::sort(listing.begin(), listing.end());
  EXPECT_EQ(listing, (std::vector<std::pair<std::string, std::string>>{{"a", "1.0.0"},
                                                                       {"b", "2.0.0-rc.1"}}));
}

TEST_F(PackageSetTest, HigherVersionWinsInBothOrders) {
  // Met first, the lower version's file is deleted; met second, it is skipped and kept.
  for (const bool lower_first : {true, false}) {
    SCOPED_TRACE(lower_first ? "lower first" : "higher first");
    capture.clear();
    // Both files are written again in each round, because the lower-first round deletes
    // a-1.0.0.toml.
    write("a-1.0.0.toml", description("a", "1.0.0"));
    write("a-1.1.0.toml", description("a", "1.1.0"));
    // A directory listing has no guaranteed order, so the order under test is passed in by hand.
    const std::vector<std::string> order =
        lower_first ? std::vector<std::string>{"a-1.0.0.toml", "a-1.1.0.toml"}
                    : std::vector<std::string>{"a-1.1.0.toml", "a-1.0.0.toml"};
    const PackageSet set = load_package_entries(dir, order);
    EXPECT_EQ(version_of(set, "a"), "1.1.0");
    EXPECT_EQ(exists("a-1.0.0.toml"), !lower_first);
    EXPECT_TRUE(exists("a-1.1.0.toml"));
    // Replacing a lower version is silent; only skipping a file is logged.
    const std::vector<htest::LogRecord> expected_log =
        lower_first ? std::vector<htest::LogRecord>{}
                    : std::vector<htest::LogRecord>{
                          {kError, "updater::package_set",
                           "Can't add two packages for a, skipping " + dir + "/a-1.0.0.toml"}};
    EXPECT_EQ(capture.records(), expected_log);
  }
}

// The service value tells which of two equal versions was kept. copy.toml is also misnamed, yet
// the message is about the second package: a version that is not higher is turned away before its
// file name is checked.
TEST_F(PackageSetTest, SameVersionTwiceKeepsTheFirst) {
  write("a-1.0.0.toml", description("a", "1.0.0", "service = \"first\"\n"));
  write("copy.toml", description("a", "1.0.0", "service = \"second\"\n"));
  const PackageSet set = load_package_entries(dir, {"a-1.0.0.toml", "copy.toml"});
  ASSERT_TRUE(set.find("a"));
  EXPECT_EQ(set.find("a")->service, "first");
  EXPECT_TRUE(capture.has(kError, "updater::package_set",
                          "Can't add two packages for a, skipping " + dir + "/copy.toml"));
}

// The message gives the expected name without the .toml ending but the actual name with it. The
// file itself stays on disk.
TEST_F(PackageSetTest, MisnamedFileIsSkipped) {
  write("b.toml", description("b", "2.0.0"));
  const PackageSet set = load_package_entries(dir, {"b.toml"});
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(exists("b.toml"));
  EXPECT_EQ(
      capture.records(),
      (std::vector<htest::LogRecord>{
          {kError, "updater::package_set", "Invalid file name: expected b-2.0.0 but got b.toml"}}));
}

// The name of a higher version must be checked before the held package is replaced and its file
// deleted. Otherwise a-new.toml would cost a-1.0.0.toml and then be refused itself, leaving no
// package a.
TEST_F(PackageSetTest, MisnamedHigherVersionNeverCostsTheHeldOne) {
  write("a-1.0.0.toml", description("a", "1.0.0"));
  write("a-new.toml", description("a", "1.1.0"));
  const PackageSet set = load_package_entries(dir, {"a-1.0.0.toml", "a-new.toml"});
  EXPECT_EQ(version_of(set, "a"), "1.0.0");
  EXPECT_TRUE(exists("a-1.0.0.toml"));
  EXPECT_TRUE(exists("a-new.toml"));
  EXPECT_TRUE(capture.has(kError, "updater::package_set",
                          "Invalid file name: expected a-1.1.0 but got a-new.toml"));
}

// Mixes one good description with a short version, invalid UTF-8, a directory, a FIFO and a
// socket. One bad entry must not stop the load or hide the good package.
TEST_F(PackageSetTest, UnreadableAndSpecialEntriesAreSkipped) {
  write("good-1.0.0.toml", description("good", "1.0.0"));
  write("bad-1.0.0.toml", description("bad", "1.0"));
  // A lone E9 byte followed by a quote is not valid UTF-8, so the file is refused as text.
  write("latin1-1.0.0.toml", description("latin1", "1.0.0", "description = \"caf\xE9\"\n"));
  fs::create_directory(dir + "/sub-1.0.0.toml");
  // An ordinary open for reading blocks on a FIFO without a writer, so a loader that did not allow
  // for this would hang here.
  ASSERT_EQ(mkfifo((dir + "/fifo-1.0.0.toml").c_str(), 0600), 0);
  // A socket cannot be opened at all: skipped without a word.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir + "/s";
  // sun_path is a short fixed array and strcpy does not check its size, so a long test root has to
  // stop here.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  // Binding is what creates the socket's entry in the directory.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  auto set = load_package_set(dir);
  close(sock);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 1u);
  EXPECT_TRUE(set->contains("good"));
  const auto records = capture.records();
  const std::string prefix = "Failed to read content of package description: ";
  EXPECT_TRUE(htest::has_record(records, kError, "updater::package_metadata",
                                prefix + std::strerror(EISDIR)));
  EXPECT_TRUE(htest::has_record(records, kError, "updater::package_metadata",
                                prefix + "not a regular file"));
  EXPECT_TRUE(htest::has_record(records, kError, "updater::package_metadata",
                                prefix + "stream did not contain valid UTF-8"));
  EXPECT_TRUE(htest::has_record(records, kError, "updater::package_metadata",
                                "Invalid package version: Expected dot"));
  // Five entries are skipped but four are logged, which shows that the socket was passed over
  // silently.
  EXPECT_EQ(records.size(), 4u);
}

TEST_F(PackageSetTest, RequirementCheck) {
  PackageSet set;
  set.insert(*parse_package_metadata(description("a", "1.5.0")));
  set.insert(*parse_package_metadata(description("b", "2.0.0")));
  // 1.3.0 would lie within ^1.2, but a pre-release does not match unless a comparator names a
  // pre-release of the same 1.3.0.
  set.insert(*parse_package_metadata(description("c", "1.3.0-rc.1")));
  const VersionReq caret = *parse_requirement("^1.2");

  auto found = check_requirement(set, "a", caret);
  ASSERT_TRUE(found);
  EXPECT_EQ(to_string(found->version), "1.5.0");
  EXPECT_EQ(check_requirement(set, "b", caret).error(), CallError::VersionMismatch);
  EXPECT_EQ(check_requirement(set, "c", caret).error(), CallError::VersionMismatch);
  // A name that is not held gives a different error from a held package of the wrong version.
  EXPECT_EQ(check_requirement(set, "z", caret).error(), CallError::NoPackage);
  // An empty requirement takes 2.0.0, so b failed above because of its version alone.
  EXPECT_TRUE(check_requirement(set, "b", *parse_requirement("")));
  EXPECT_EQ(to_string(CallError::VersionMismatch), "VersionMismatch");
  EXPECT_EQ(to_string(CallError::NoPackage), "NoPackage");
}

TEST_F(PackageSetTest, CopiesAndSharedReferencesKeepWhatTheySaw) {
  PackageSet set;
  for (const char* name : {"a", "b", "c"})
    set.insert(*parse_package_metadata(description(name, "1.0.0")));
  // Taken before the changes below, so it must still show all three packages at 1.0.0 afterwards.
  const PackageSet copy = set;
  // Packages are shared by position, and a was inserted first, so it is at 0.
  const SharedPackage a = set.share(0);
  ASSERT_EQ(a->name, "a");

  // Removing a moves the last package into its place; replacing b keeps one b.
  set.erase("a");
  set.insert(*parse_package_metadata(description("b", "2.0.0")));
  // Erasing a name that is not held changes nothing.
  set.erase("nobody");
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(version_of(set, "a"), "absent");
  EXPECT_EQ(version_of(set, "b"), "2.0.0");
  EXPECT_EQ(version_of(set, "c"), "1.0.0");
  std::vector<std::string> names;
  // Iterating as well as looking up by name shows that the move left no stale or doubled element
  // behind.
  for (const PackageMetadata& package : set) names.push_back(package.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));

  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(version_of(copy, "a"), "1.0.0");
  EXPECT_EQ(version_of(copy, "b"), "1.0.0");
  // Drops the set's own packages; the shared reference must keep a alive by itself.
  set = PackageSet{};
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(to_string(a->version), "1.0.0");
}

}  // namespace
}  // namespace updater
