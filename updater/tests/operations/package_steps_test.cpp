/*
 * Runs the extract, remove and replace steps against a scratch root directory and checks three
 * things: the files left on disk, the log lines and the service commands that ran. A typical test
 * describes a package with package(), writes a real archive with write_zip(), calls a step and
 * then inspects the root through target() and mode_of(). The fixture's config, log capture and
 * record of calls are shared within a test, so loops over cases reset whatever a later row would
 * misread. Archives and old files have to be in place before the step is called. The last two
 * tests call run_command() directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <optional>
#include <set>

#include "steps_fixture.h"
#include "support/descriptor_limit_child.h"
#include "support/file_size_limit.h"

namespace updater {
namespace {

using namespace steps_test;

// One archive mixes three compression methods, an explicit directory entry and an entry without a
// mode. META-INFO.txt shows that the skip goes by the prefix META-INF and not by a whole directory
// name.
TEST_F(PackageStepsTest, UnixArchiveIsExtractedWithItsModes) {
  const PackageMetadata tool = package("tool", "1.2.0", "service = \"toold\"\n");
  // Repeated bytes shrink to very little under bzip2, so the extraction has to produce far more
  // data than the archive holds for this entry.
  const std::string data(100000, 'x');
  // A Unix archive keeps the file type and permissions in the upper 16 bits of the external
  // attributes: 0755 is 0x1ED, which lands as 0x01ED0000 below the type bits. There are no entries
  // for share/ and etc/, so the step must create those parents itself.
  write_zip(
      archive_path(tool),
      {
          {"META-INF/CERT.SF", "signature", (kUnixFile | 0644) << 16},
          {"META-INFO.txt", "skipped too", (kUnixFile | 0644) << 16},
          {"bin/", "", (kUnixDir | 0750) << 16},
          {"bin/tool", "#!/bin/sh\n", (kUnixFile | 0755) << 16, ZIP_OPSYS_UNIX, ZIP_CM_DEFLATE},
          {"share/big.bz2", data, (kUnixFile | 0640) << 16, ZIP_OPSYS_UNIX, ZIP_CM_BZIP2},
          {"share/stored", "plain", (kUnixFile | 06755) << 16, ZIP_OPSYS_UNIX, ZIP_CM_STORE},
          {"etc/untouched", "mode of creation", 0},
      });

  ASSERT_EQ(extract_package(config, tool), StepResult::Succeeded);
  EXPECT_EQ(htest::read_file(target("bin/tool")), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(target("bin/tool")), 0755u);
  // The directory keeps 0750 from its own entry although bin/tool is written into it afterwards.
  EXPECT_EQ(mode_of(target("bin")), 0750u);
  EXPECT_EQ(htest::read_file(target("share/big.bz2")), data);
  EXPECT_EQ(mode_of(target("share/big.bz2")), 0640u);
  EXPECT_EQ(htest::read_file(target("share/stored")), "plain");
  EXPECT_EQ(mode_of(target("share/stored")), 0755u);  // never setuid, setgid or sticky
  // Attributes of 0 carry no mode at all. They must not be read as mode 0000, which would leave a
  // file nobody could read.
  EXPECT_EQ(mode_of(target("etc/untouched")), 0644u);
  EXPECT_FALSE(fs::exists(target("META-INF")));
  EXPECT_FALSE(fs::exists(target("META-INFO.txt")));
  // The installed description is a byte-for-byte copy of the available one, and its presence is
  // what later tests use as the sign of a finished installation.
  EXPECT_EQ(htest::read_file(installed_description_path(config, tool)),
            htest::read_file(available_description_path(config, tool)));
  EXPECT_EQ(calls(), "start toold\n");

  const std::string archive = archive_path(tool);
  // A skipped entry still logs its "Extracting" line, because the skip comes after that message.
  // Only entries that are really written log "Will extract to", so the pair of messages tells the
  // two apart.
  EXPECT_TRUE(capture.has(kDebug, kTarget, "Extracting content from " + archive));
  EXPECT_TRUE(capture.has(kDebug, kTarget, "Extracting META-INF/CERT.SF"));
  EXPECT_TRUE(capture.has(kDebug, kTarget, "Extracting bin/tool"));
  EXPECT_TRUE(capture.has(kDebug, kTarget, "Will extract to " + target("bin/tool")));
  EXPECT_FALSE(capture.has(kDebug, kTarget, "Will extract to " + target("META-INF/CERT.SF")));
  EXPECT_TRUE(capture.has(kDebug, kTarget, "Running `start toold`"));
}

// In MS-DOS attributes 0x01 is read-only, 0x10 is a directory and 0x20 is the archive bit. Files
// become 0664 or 0444 and directories 0775 or 0555, so 0x11 on rodir/ gives 0555.
TEST_F(PackageStepsTest, MsDosAttributesGiveFixedModes) {
  const PackageMetadata dos = package("dos", "1.0.0");
  write_zip(archive_path(dos), {
                                   {"ro.txt", "r", 0x01, ZIP_OPSYS_DOS},
                                   {"rw.txt", "w", 0x20, ZIP_OPSYS_DOS},
                                   {"dir/", "", 0x10, ZIP_OPSYS_DOS},
                                   {"rodir/", "", 0x11, ZIP_OPSYS_DOS},
                                   {"zero.txt", "z", 0, ZIP_OPSYS_DOS},
                                   {"other.txt", "o", 0xFFFF0000, ZIP_OPSYS_AMIGA},
                               });
  ASSERT_EQ(extract_package(config, dos), StepResult::Succeeded);
  EXPECT_EQ(mode_of(target("ro.txt")), 0444u);
  EXPECT_EQ(mode_of(target("rw.txt")), 0664u);
  EXPECT_EQ(mode_of(target("dir")), 0775u);
  EXPECT_EQ(mode_of(target("rodir")), 0555u);
  // Zero counts as no mode given even for a DOS entry, so the result is 0644 and not the 0664 of a
  // writable DOS file.
  EXPECT_EQ(mode_of(target("zero.txt")), 0644u);
  // Under a Unix system code the upper bits 0xFFFF would be a mode with every permission set. For
  // a system that is neither Unix nor DOS they are ignored.
  EXPECT_EQ(mode_of(target("other.txt")), 0644u);
  EXPECT_EQ(calls(), "");  // no service
}

// Whatever stands at an entry's path is replaced by a new, whole file: an old file keeps its
// permission bits (less setuid, setgid and sticky) unless the entry gives a mode, and a hard
// link's other names keep the old data.
TEST_F(PackageStepsTest, EntriesReplaceWhatIsAtTheirPath) {
  // This directory lies beside the root, not in it. It holds the second name of the hard-linked
  // file, which must keep its data.
  const std::string outside = (root.dir() / "outside").string();
  spill(outside + "/shared", "shared");
  // The old file is 100,000 bytes longer than the new one, so writing over it without replacing it
  // would leave a tail of 'o' bytes that the comparison would find.
  const std::string big(700000, 'o');
  const std::string fresh_big = varied_bytes(600000);

  struct Case {
    std::string name;
    std::function<void(const std::string&)> before;  // makes what stands at the path
    zip_uint32_t attributes;
    zip_uint8_t system;
    unsigned mode;  // expected after the installation
  };
  // The inner lambda copies text and mode because it runs after this call has returned, when a
  // reference to text could dangle. A failed ASSERT inside it leaves only the lambda; the test
  // itself goes on.
  const auto file = [](const std::string& text, unsigned mode) {
    return [text, mode](const std::string& path) {
      spill(path, text);
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
  };
  // Rows with attributes 0 expect the old mode back, less the special bits: 07755 becomes 0755.
  // Rows with attributes expect the entry's mode to win, so 0444 becomes 0755 and the DOS
  // read-only bit turns 0644 into 0444. Read-only old files also show that replacing does not need
  // write permission on the file itself.
  const std::vector<Case> cases = {
      {"plain", file("old contents, longer than the new ones", 0600), 0, ZIP_OPSYS_UNIX, 0600},
      {"read-only", file("old", 0444), 0, ZIP_OPSYS_UNIX, 0444},
      {"read-only-given", file("old", 0444), (kUnixFile | 0755) << 16, ZIP_OPSYS_UNIX, 0755},
      {"dos-read-only", file("old", 0644), 0x01, ZIP_OPSYS_DOS, 0444},
      {"special-bits", file("old", 07755), 0, ZIP_OPSYS_UNIX, 0755},
      {"bin/big", file(big, 0600), (kUnixFile | 0640) << 16, ZIP_OPSYS_UNIX, 0640},
      {"hard-link", [&](const std::string& path) { fs::create_hard_link(outside + "/shared", path); },
       0, ZIP_OPSYS_UNIX, 0644},
  };
  std::vector<ZipEntry> entries;
  // names_under() lists directories as well as files, so the parent of bin/big has to be expected
  // too.
  std::set<std::string> expected_names = {"bin"};
  for (const auto& row : cases) {
    fs::create_directories(fs::path(target(row.name)).parent_path());
    row.before(target(row.name));
    // Each row gets its own text, such as "new plain", so data written to the wrong path would
    // show.
    const std::string data = row.name == "bin/big" ? fresh_big : "new " + row.name;
    entries.push_back({row.name, data, row.attributes, row.system});
    expected_names.insert(row.name);
  }
  const PackageMetadata tool = package("tool", "1.0.0");
  write_zip(archive_path(tool), entries);

  ASSERT_EQ(extract_package(config, tool), StepResult::Succeeded);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string path = target(row.name);
    // symlink_status() looks at the path itself, so a link to a regular file would not pass here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(htest::read_file(path), row.name == "bin/big" ? fresh_big : "new " + row.name);
    EXPECT_EQ(mode_of(path), row.mode);
    // One link means that the name now leads to a new file. Writing through the old one would
    // leave the count of the hard-link row at 2 and change the outside copy.
    EXPECT_EQ(fs::hard_link_count(path), 1u);
  }
  EXPECT_EQ(htest::read_file(outside + "/shared"), "shared");
  EXPECT_EQ(names_under(config.root_path), expected_names);  // no temporary file stays
  EXPECT_TRUE(fs::exists(installed_description_path(config, tool)));
}

// A symbolic link at an entry's path is followed when it leads to a path under the root: the
// file there is replaced (or created) and the link stays. One that leads outside fails the
// installation and nothing outside is touched.
TEST_F(PackageStepsTest, ASymbolicLinkAtAnEntrysPathIsFollowedOnlyUnderTheRoot) {
  const std::string outside = (root.dir() / "outside").string();
  struct Case {
    std::string what;
    std::string link;         // what bin/tool names ("@" stands for the root path)
    std::string written;      // the file under the root that gets the data, "" when none
    std::set<std::string> names;  // everything under the root afterwards
    std::string error;        // the error line when the installation fails
  };
  // The message names the archive entry, not the place the link leads to.
  const std::string outside_error = "Unexpected ZIP error: entry outside the root path: bin/tool";
  // Relative links start from bin, so ../lib/tool.real is lib/tool.real under the root. The "out
  // and back in" row climbs above the root and returns through its directory name, target: what
  // counts is where the path ends, not what it passes through. In the "loop" row bin/tool names
  // itself.
  const std::vector<Case> cases = {
      {"file under the root", "../lib/tool.real", "lib/tool.real",
       {"bin", "bin/tool", "lib", "lib/tool.real"}, ""},
      {"absolute chain", "@/bin/second", "lib/tool.real",
       {"bin", "bin/tool", "bin/second", "lib", "lib/tool.real"}, ""},
      {"missing file under the root", "../lib/new.real", "lib/new.real",
       {"bin", "bin/tool", "lib", "lib/tool.real", "lib/new.real"}, ""},
      {"out and back in", "../../target/lib/tool.real", "lib/tool.real",
       {"bin", "bin/tool", "lib", "lib/tool.real"}, ""},
      {"file outside", outside + "/victim", "", {"bin", "bin/tool", "lib", "lib/tool.real"},
       outside_error},
      {"missing file outside", "../../outside/nothing", "",
       {"bin", "bin/tool", "lib", "lib/tool.real"}, outside_error},
      {"directory under the root", "../lib", "", {"bin", "bin/tool", "lib", "lib/tool.real"},
       "Unexpected IO error: Is a directory"},
      {"loop", "tool", "", {"bin", "bin/tool", "lib", "lib/tool.real"},
       "Unexpected IO error: Too many levels of symbolic links"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    capture.clear();
    // Both trees are rebuilt for each row, because the name sets below are compared exactly and a
    // link or file from the row before would break them.
    fs::remove_all(config.root_path);
    fs::remove_all(outside);
    spill(outside + "/victim", "outside");
    spill(target("lib/tool.real"), "old");
    ASSERT_EQ(chmod(target("lib/tool.real").c_str(), 0600), 0);
    fs::create_directories(target("bin"));
    // The link is taken by value because it may be rewritten: with a root of /r, "@/bin/second"
    // becomes "/r/bin/second". Relative links pass through unchanged.
    const auto expand = [&](std::string link) {
      if (link.starts_with('@')) link = config.root_path + link.substr(1);
      return link;
    };
    fs::create_symlink(expand(row.link), target("bin/tool"));
    // This is the second hop of the chain: bin/tool leads to bin/second, which leads to
    // lib/tool.real. It exists for this row alone, since the other rows do not list bin/second.
    if (row.what == "absolute chain") fs::create_symlink("../lib/tool.real", target("bin/second"));

    const PackageMetadata tool = package("tool", "1.0.0");
    write_zip(archive_path(tool), {{"bin/tool", "new", 0}});
    const StepResult result = extract_package(config, tool);

    EXPECT_EQ(result, row.error.empty() ? StepResult::Succeeded : StepResult::Failed);
    if (!row.error.empty()) {
      EXPECT_TRUE(capture.has(kError, kTarget, row.error));
    }
    // The link must survive with its text unchanged in every row, whether the data was written
    // through it or refused.
    EXPECT_TRUE(fs::is_symlink(target("bin/tool")));
    EXPECT_EQ(fs::read_symlink(target("bin/tool")).string(), expand(row.link));
    if (!row.written.empty()) {
      EXPECT_EQ(htest::read_file(target(row.written)), "new");
      // A file that the link leads to keeps its old mode, 0600, just as one replaced directly
      // does. lib/new.real did not exist before, so it gets the default 0644.
      EXPECT_EQ(mode_of(target(row.written)), row.written == "lib/new.real" ? 0644u : 0600u);
    }
    // This covers the failing rows and also the row that creates lib/new.real, where the
    // neighbouring file has to stay as it was.
    if (row.written != "lib/tool.real") {
      EXPECT_EQ(htest::read_file(target("lib/tool.real")), "old");
    }
    EXPECT_EQ(htest::read_file(outside + "/victim"), "outside");
    // The exact set also rules out a temporary file left outside and a newly created "nothing".
    EXPECT_EQ(names_under(outside), std::set<std::string>{"victim"});
    EXPECT_EQ(names_under(config.root_path), row.names);
  }
}

TEST_F(PackageStepsTest, ReplacedFilesKeepTheirOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs a privileged process";
  spill(target("owned"), "old");
  // The numeric ids need no matching accounts. They only have to differ from those of the process,
  // so that an owner kept by the step can be told from one given by default.
  ASSERT_EQ(chown(target("owned").c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(target("owned").c_str(), 0640), 0);
  const PackageMetadata tool = package("tool", "1.0.0");
  write_zip(archive_path(tool), {{"owned", "new", 0}, {"fresh", "new", 0}});

  ASSERT_EQ(extract_package(config, tool), StepResult::Succeeded);
  struct stat owned {}, fresh {};
  ASSERT_EQ(lstat(target("owned").c_str(), &owned), 0);
  ASSERT_EQ(lstat(target("fresh").c_str(), &fresh), 0);
  EXPECT_EQ(owned.st_uid, 1234u);
  EXPECT_EQ(owned.st_gid, 5678u);
  EXPECT_EQ(owned.st_mode & 07777, 0640u);
  // No earlier file stood at this path, so there is no owner to carry over and the file belongs to
  // the process that ran the step.
  EXPECT_EQ(fresh.st_uid, geteuid());
  EXPECT_EQ(htest::read_file(target("owned")), "new");
}

// An entry that fails midway (damaged data, a write the file system refuses, a directory at its
// path) stops the installation: the entries before it are in place, a file it would have
// replaced is whole and unchanged, a file it would have created is not there, and no temporary
// file stays.
TEST_F(PackageStepsTest, AFailedEntryLeavesTheOldFileWholeAndNoTemporaryFile) {
  struct Case {
    std::string what;
    std::string old_file;  // what stands at the path of the failing entry "second.txt"
    std::string error;
  };
  // Damage and a refused write each run twice, over an old file and over an empty place. In the
  // last row second.txt is itself a directory, made by putting a file named keep in it.
  const std::vector<Case> cases = {
      {"damaged", "second.txt", "Unexpected IO error: CRC error"},
      {"damaged", "", "Unexpected IO error: CRC error"},
      {"too large", "second.txt", "Unexpected IO error: File too large"},
      {"too large", "", "Unexpected IO error: File too large"},
      {"directory", "second.txt/keep", "Unexpected IO error: Is a directory"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what + " over \"" + row.old_file + "\"");
    capture.clear();
    fs::remove_all(config.root_path);
    spill(target("first.txt"), "old first");
    std::set<std::string> expected = {"first.txt"};
    if (!row.old_file.empty()) {
      spill(target(row.old_file), "old second");
      ASSERT_EQ(chmod(target(row.old_file).c_str(), 0600), 0);
      // Both names are needed for the directory row. In the other rows they are the same string
      // and the set keeps one.
      expected.insert("second.txt");
      expected.insert(row.old_file);
    }

    const PackageMetadata pkg = package("pkg", "1.0.0", "service = \"s\"\n");
    // The entry is stored without compression, so these exact bytes can be found in the archive.
    // Their length, 300,000, is also well above the 65,536-byte limit of the "too large" rows.
    const std::string marker = varied_bytes(300000);
    write_zip(archive_path(pkg), {
                                     {"first.txt", "new first", 0},
                                     {"second.txt", marker, 0, ZIP_OPSYS_UNIX, ZIP_CM_STORE},
                                     {"third.txt", "third", 0},
                                 });
    if (row.what == "damaged") {
      // The checksum can be judged only when the whole entry has been read, so the step has
      // already taken in the good bytes before the last one when it learns of the damage.
      std::string bytes = htest::read_file(archive_path(pkg));
      const auto at = bytes.find(marker);
      ASSERT_NE(at, std::string::npos);
      bytes[at + marker.size() - 1] = 'z';  // the recorded CRC-32 no longer fits
      spill(archive_path(pkg), bytes);
    }

    StepResult result = StepResult::Succeeded;
    {
      // The optional ends with this block, before the checks. The limit must be set after
      // write_zip(), since the archive itself is larger than 65,536 bytes, while the nine bytes of
      // first.txt still fit under it.
      std::optional<updater_test::FileSizeLimit> full;
      if (row.what == "too large") {
        full.emplace(64 * 1024);
        ASSERT_TRUE(full->set());
      }
      result = extract_package(config, pkg);
    }

    EXPECT_EQ(result, StepResult::Failed);
    EXPECT_TRUE(capture.has(kError, kTarget, row.error));
    EXPECT_EQ(htest::read_file(target("first.txt")), "new first");
    if (!row.old_file.empty()) {
      EXPECT_EQ(htest::read_file(target(row.old_file)), "old second");
      EXPECT_EQ(mode_of(target(row.old_file)), 0600u);
    }
    // An exact comparison catches what single checks would miss: a leftover temporary file, a
    // half-written second.txt, or third.txt extracted after the failure.
    EXPECT_EQ(names_under(config.root_path), expected);
    // A package that failed midway is not recorded as installed and its service is not started,
    // even though first.txt has already been replaced.
    EXPECT_FALSE(fs::exists(installed_description_path(config, pkg)));
    EXPECT_EQ(calls(), "");
  }
}

TEST_F(PackageStepsTest, UnreadableArchivesFailWithoutTouchingTheRoot) {
  // No archive is written for this package, so opening it fails with the plain file error and not
  // with a ZIP error.
  const PackageMetadata missing = package("missing", "1.0.0", "service = \"s\"\n");
  EXPECT_EQ(extract_package(config, missing), StepResult::Failed);
  EXPECT_TRUE(capture.has(kError, kTarget, "Unexpected IO error: No such file or directory"));

  const PackageMetadata junk = package("junk", "1.0.0", "service = \"s\"\n");
  spill(archive_path(junk), "this is not a zip archive at all");
  EXPECT_EQ(extract_package(config, junk), StepResult::Failed);
  EXPECT_TRUE(capture.has(kError, kTarget, "Unexpected ZIP error: Not a zip archive"));

  // An entry whose compression method is unknown cannot be opened.
  const PackageMetadata odd = package("odd", "1.0.0", "service = \"s\"\n");
  write_zip(archive_path(odd), {{"only.txt", "data", 0, ZIP_OPSYS_UNIX, ZIP_CM_STORE}});
  std::string bytes = htest::read_file(archive_path(odd));
  // This signature starts a central directory header. The compression method is at offset 8 of a
  // local header and offset 10 of a central one, and the only entry's local header starts at byte
  // 0. Both are changed so that the two headers still agree and the method itself is what gets
  // refused.
  const auto central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  bytes[8] = bytes[central + 10] = 77;  // method of the local and the central header
  spill(archive_path(odd), bytes);
  EXPECT_EQ(extract_package(config, odd), StepResult::Failed);
  EXPECT_TRUE(
      capture.has(kError, kTarget, "Unexpected ZIP error: Compression method not supported"));

  // All three packages failed before anything was created, directories included.
  EXPECT_TRUE(fs::is_empty(config.root_path));
  EXPECT_TRUE(fs::is_empty(config.running_path + "/installed"));
  EXPECT_EQ(calls(), "");
}

// Here the root starts empty and the damage is in the first byte of a short entry, so the checks
// are about which entries are reached and not about old files.
TEST_F(PackageStepsTest, DamagedEntryStopsTheInstallationAndKeepsWhatCameBefore) {
  const PackageMetadata damaged = package("damaged", "1.0.0", "service = \"s\"\n");
  const std::string marker = "MARKER-DATA-0123456789";
  write_zip(archive_path(damaged), {
                                       {"first.txt", "first", 0},
                                       {"second.txt", marker, 0, ZIP_OPSYS_UNIX, ZIP_CM_STORE},
                                       {"third.txt", "third", 0},
                                   });
  std::string bytes = htest::read_file(archive_path(damaged));
  const auto at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Changing one letter keeps every length and offset in the archive valid, so only the checksum
  // can give the damage away.
  bytes[at] = 'm';  // the recorded CRC-32 no longer fits
  spill(archive_path(damaged), bytes);

  EXPECT_EQ(extract_package(config, damaged), StepResult::Failed);
  EXPECT_TRUE(capture.has(kError, kTarget, "Unexpected IO error: CRC error"));
  EXPECT_EQ(htest::read_file(target("first.txt")), "first");
  EXPECT_FALSE(fs::exists(target("third.txt")));
  EXPECT_FALSE(fs::exists(installed_description_path(config, damaged)));
  EXPECT_EQ(calls(), "");
}

TEST_F(PackageStepsTest, EntriesOutsideTheRootFailTheInstallation) {
  // "sub/../../escape" enters sub, returns to the root and then leaves it, so checking only the
  // start of a name would miss it. "/absolute" is refused, not moved under the root, and a
  // backslash is refused even though it is an ordinary character in a Linux file name.
  for (const std::string name : {"../escape", "/absolute", "sub/../../escape", "..", "a\\b"}) {
    SCOPED_TRACE(name);
    capture.clear();
    const PackageMetadata evil = package("evil", "1.0.0");
    write_zip(archive_path(evil), {{name, "bad", 0}});
    EXPECT_EQ(extract_package(config, evil), StepResult::Failed);
    EXPECT_TRUE(
        capture.has(kError, kTarget, "Unexpected ZIP error: entry outside the root path: " + name));
    EXPECT_FALSE(fs::exists(root.dir() / "escape"));
    EXPECT_FALSE(fs::exists(installed_description_path(config, evil)));
  }
  // Not even the directory sub may be left behind, so a name is judged before its parents are
  // created.
  EXPECT_TRUE(fs::is_empty(config.root_path));
}

TEST_F(PackageStepsTest, MissingAvailableDescriptionFailsBeforeTheServiceStarts) {
  PackageMetadata lost = package("lost", "1.0.0", "service = \"s\"\n");
  write_zip(archive_path(lost), {{"file", "data", 0}});
  // The archive is good and only the description is missing. The failure therefore comes after the
  // files are extracted and before the service would start, which fixes the order: files,
  // description, service.
  fs::remove(available_description_path(config, lost));
  EXPECT_EQ(extract_package(config, lost), StepResult::Failed);
  EXPECT_TRUE(capture.has_containing(kTarget, "Unexpected IO error: "));
  EXPECT_EQ(htest::read_file(target("file")), "data");
  EXPECT_EQ(calls(), "");
}

TEST_F(PackageStepsTest, RemovalDeletesFilesAndTheInstalledDescription) {
  // One listed file exists and one does not. A file that is already gone is logged as an error but
  // does not fail the removal.
  const PackageMetadata old =
      package("old", "1.0.0", "files = [\"bin/old\", \"gone\"]\nservice = \"oldd\"\n");
  spill(target("bin/old"), "x");
  spill(installed_description_path(config, old), "description");
  ASSERT_EQ(remove_package(config, old), StepResult::Succeeded);
  EXPECT_FALSE(fs::exists(target("bin/old")));
  EXPECT_FALSE(fs::exists(installed_description_path(config, old)));
  EXPECT_TRUE(capture.has(
      kError, kTarget,
      "Failed to remove package file " + target("gone") + " : No such file or directory"));
  EXPECT_EQ(calls(), "stop oldd\n");

  // Without the installed description the removal fails, after the files are gone.
  spill(target("bin/old"), "x");
  // The first call deleted the installed description and only bin/old was put back. The stop
  // command and the files come before the description, so this failure cannot undo them.
  EXPECT_EQ(remove_package(config, old), StepResult::Failed);
  EXPECT_FALSE(fs::exists(target("bin/old")));
  EXPECT_TRUE(capture.has(kError, kTarget, "Unexpected IO error: No such file or directory"));
}

TEST_F(PackageStepsTest, RemovalRefusesFileListsOutsideTheRoot) {
  spill((root.dir() / "precious").string(), "keep");
  // The harmless name comes first on purpose of the check: "ok" survives only if the whole list is
  // examined before the first file is deleted. The service is not stopped either.
  const PackageMetadata evil =
      package("evil", "1.0.0", "files = [\"ok\", \"../precious\"]\nservice = \"e\"\n");
  spill(target("ok"), "x");
  spill(installed_description_path(config, evil), "description");
  EXPECT_EQ(remove_package(config, evil), StepResult::Failed);
  EXPECT_TRUE(capture.has(kError, kTarget,
                          "Refusing to remove package file outside the root path: ../precious"));
  EXPECT_TRUE(fs::exists(root.dir() / "precious"));
  EXPECT_TRUE(fs::exists(target("ok")));
  EXPECT_TRUE(fs::exists(installed_description_path(config, evil)));
  EXPECT_EQ(calls(), "");
}

// A package with more files than the descriptor limit is removed whole, and so is the old
// package of an update: each file is found as it goes, never all at once. The steps run in a
// child process whose limit is 1,024.
TEST_F(PackageStepsTest, APackageWithMoreFilesThanTheDescriptorLimitIsRemovedWhole) {
  constexpr int kFiles = 1500;
  std::string list = "files = [";
  // The files are spread over seven directories, so file 8 is many/d1/f8. The comma after the last
  // name is allowed in a TOML array.
  for (int i = 0; i < kFiles; ++i) list += "\"many/d" + std::to_string(i % 7) + "/f" +
                                           std::to_string(i) + "\",";
  list += "]\n";
  const PackageMetadata old = package("many", "1.0.0", list);
  const PackageMetadata next = package("many", "1.1.0");
  write_zip(archive_path(next), {{"many/new", "new", 0}});
  // The first round removes the package and the second replaces it with 1.1.0. Both delete the
  // same files, so these are created again at the start of each round.
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "replaced" : "removed");
    for (const auto& file : old.files) spill(target(file), "x");
    spill(installed_description_path(config, old), "description");
    // Only the exit status and the changes on disk come back from the child; log lines or
    // variables changed there would not reach this process. That is why the lambda turns its
    // result into 0 or 1.
    const auto status = updater_test::in_child_with_descriptor_limit(
        1024,
        [&] {
          const StepResult result =
              update ? replace_package(config, old, next) : remove_package(config, old);
          return result == StepResult::Succeeded ? 0 : 1;
        },
        std::chrono::seconds(120));
    EXPECT_EQ(status, std::optional<int>(0));
    // Counting gives one failure with a number instead of up to 1,500 separate ones.
    std::size_t left = 0;
    for (const auto& file : old.files) left += fs::exists(target(file)) ? 1 : 0;
    EXPECT_EQ(left, 0u);
    EXPECT_FALSE(fs::exists(installed_description_path(config, old)));
    // The new file may exist only after the update. Removing it afterwards is harmless in the
    // first round, where there is nothing to remove.
    EXPECT_EQ(fs::exists(target("many/new")), update);
    fs::remove(target("many/new"));
  }
}

// A file that cannot be removed fails the step, and the installed description stays, so the
// package still owns what is left: here a file deeper than a walk may go, beside one that goes.
TEST_F(PackageStepsTest, ARemovalThatLeavesAFileFailsAndKeepsTheDescription) {
  // The path has 300 one-letter directories and the file name, 2 * 300 + 4 = 604 characters. That
  // is below the Linux path limit, so the "File name too long" expected below comes from the depth
  // and not from the length.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "d/";
  deep += "file";
  const PackageMetadata old =
      package("old", "1.0.0", "files = [\"gone\", \"" + deep + "\"]\nservice = \"oldd\"\n");
  const PackageMetadata next = package("old", "1.1.0");
  write_zip(archive_path(next), {{"new", "new", 0}});
  spill(target(deep), "x");
  spill(target("gone"), "x");
  spill(installed_description_path(config, old), "description");
  EXPECT_EQ(remove_package(config, old), StepResult::Failed);
  // By now "gone" has been deleted by the first call, so the deep file is what makes this one
  // fail. The removal comes before the extraction, so the new version's file must not appear.
  EXPECT_EQ(replace_package(config, old, next), StepResult::Failed);
  EXPECT_TRUE(capture.has(
      kError, kTarget, "Failed to remove package file " + target(deep) + " : File name too long"));
  EXPECT_FALSE(fs::exists(target("gone")));
  EXPECT_TRUE(fs::exists(target(deep)));
  EXPECT_FALSE(fs::exists(target("new")));
  EXPECT_TRUE(fs::exists(installed_description_path(config, old)));
}

TEST_F(PackageStepsTest, TheDaemonsOwnServiceIsNeverStoppedOrStarted) {
  const PackageMetadata self = package("updater", "2.0.0", "service = \"updaterd\"\n");
  write_zip(archive_path(self), {{"bin/updater", "new", 0}});
  spill(installed_description_path(config, self), "description");
  // The removal runs first because it needs the installed description, which the extraction then
  // writes again. Both succeed although the package names a service, yet no command is recorded.
  EXPECT_EQ(remove_package(config, self), StepResult::Succeeded);
  EXPECT_EQ(extract_package(config, self), StepResult::Succeeded);
  EXPECT_EQ(calls(), "");
}

TEST_F(PackageStepsTest, CommandFailuresAreOnlyLogged) {
  // The two programs fail in different ways: one exits with status 1, the other kills its own
  // shell and so ends by a signal with no exit status. Both must give the same error line.
  fake_program("stop", "exit 1");
  fake_program("start", "kill -9 $$");
  run_command("stop", "svc");
  run_command("start", "svc");
  run_command("no-such-program-here", "svc");
  // A name with a slash and an empty name are refused before a process is started, so they are
  // missing from calls().
  run_command("stop", "a/b");
  run_command("stop", "");
  EXPECT_EQ(calls(), "stop svc\nstart svc\n");
  // The full list is compared, so the order counts as well: each command logs its "Running" line
  // before its error, and nothing else is logged.
  EXPECT_EQ(capture.records(),
            (std::vector<htest::LogRecord>{
                {kDebug, std::string(kTarget), "Running `stop svc`"},
                {kError, std::string(kTarget), "Failed to run `stop svc`"},
                {kDebug, std::string(kTarget), "Running `start svc`"},
                {kError, std::string(kTarget), "Failed to run `start svc`"},
                {kDebug, std::string(kTarget), "Running `no-such-program-here svc`"},
                {kError, std::string(kTarget), "Failed to run `no-such-program-here svc`"},
                {kDebug, std::string(kTarget), "Running `stop a/b`"},
                {kError, std::string(kTarget),
                 "Refusing a service name that is not a plain name: `stop a/b`"},
                {kDebug, std::string(kTarget), "Running `stop `"},
                {kError, std::string(kTarget),
                 "Refusing a service name that is not a plain name: `stop `"},
            }));
}

// The daemon ignores the broken-pipe and file-size signals; its services get their default
// actions.
TEST_F(PackageStepsTest, ServicesStartWithTheDefaultActionsOfTheIgnoredSignals) {
  // An ignored signal stays ignored across exec, unlike one with a handler, so a service would
  // inherit this setting unless it is reset before the program starts.
  for (const int ignored : {SIGPIPE, SIGXFSZ}) signal(ignored, SIG_IGN);  // as the daemon does
  // The fake program writes down its own mask of ignored signals, which Linux gives in hexadecimal
  // in /proc. $$ is the process id of the shell that runs the script.
  fake_program("start", "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > '" + calls_file() +
                            ".ignored'");
  run_command("start", "svc");
  // The actions are restored before the first assertion, so a failure cannot leave the signals
  // ignored for later tests.
  for (const int ignored : {SIGPIPE, SIGXFSZ}) signal(ignored, SIG_DFL);
  const std::string ignored = htest::read_file(calls_file() + ".ignored");
  ASSERT_FALSE(ignored.empty());
  const auto mask = std::stoull(ignored, nullptr, 16);
  // Signal n is bit n - 1 of the mask. With the usual Linux numbers SIGPIPE is 13 and gives
  // 0x1000, and SIGXFSZ is 25 and gives 0x1000000.
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored;
  EXPECT_EQ(mask & (1ull << (SIGXFSZ - 1)), 0u) << ignored;
}

}  // namespace
}  // namespace updater
