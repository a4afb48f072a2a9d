// What an installed file replaces: special files at its path, the attributes of the file it
// replaces, and temporary files that an earlier process left beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "steps_fixture.h"

namespace updater {
namespace {

using namespace steps_test;
using namespace std::chrono_literals;

// A FIFO or a device at an entry's path is replaced by the new file, never opened: opening a
// FIFO for writing would wait for a reader for ever. The wait is bounded here: when the
// installation has not ended in time, the FIFOs are opened for reading to let it go on, and the
// test fails.
TEST_F(PackageStepsTest, AFifoOrDeviceAtAnEntrysPathIsReplacedNeverOpened) {
  std::vector<std::string> fifos = {"bin/fifo", "fifo-given-a-mode"};
  std::vector<std::string> names = fifos;
  for (const auto& name : fifos) {
    fs::create_directories(fs::path(target(name)).parent_path());
    ASSERT_EQ(mkfifo(target(name).c_str(), 0600), 0);
  }
  if (geteuid() == 0) {
    // The numbers of the null device: data written to it would vanish without an error.
    ASSERT_EQ(mknod(target("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    names.push_back("null");
  }
  std::vector<ZipEntry> entries;
  for (const auto& name : names) {
    const zip_uint32_t attributes = name == "fifo-given-a-mode" ? (kUnixFile | 0640) << 16 : 0;
    entries.push_back({name, "new " + name, attributes});
  }
  const PackageMetadata pkg = package("pkg", "1.0.0");
  write_zip(archive_path(pkg), entries);

  auto installation = std::async(std::launch::async, [&] { return extract_package(config, pkg); });
  const bool ended = installation.wait_for(20s) == std::future_status::ready;
  std::vector<base::unique_fd> readers;
  if (!ended) {
    for (const auto& name : fifos) {
      readers.emplace_back(open(target(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
  }
  ASSERT_EQ(installation.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(ended) << "the installation waited on a FIFO";
  EXPECT_EQ(installation.get(), StepResult::Succeeded);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // A FIFO left standing is not read: that would wait for a writer.
    const bool regular = fs::is_regular_file(fs::symlink_status(target(name)));
    EXPECT_TRUE(regular);
    if (regular) {
      EXPECT_EQ(htest::read_file(target(name)), "new " + name);
    }
  }
  EXPECT_EQ(mode_of(target("bin/fifo")), 0644u);  // the mode of creation: nothing passed on
  EXPECT_EQ(mode_of(target("fifo-given-a-mode")), 0640u);
}

// The access ACL as the kernel stores it in "system.posix_acl_access": a version, then entries
// of tag, permissions and id in that order.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id;
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                        kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

std::string acl_bytes(const std::vector<AclEntry>& entries) {
  std::string bytes;
  const auto put = [&](std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>(value >> (8 * i));
  };
  put(2, 4);
  for (const auto& entry : entries) {
    put(entry.tag, 2);
    put(entry.permissions, 2);
    put(entry.id, 4);
  }
  return bytes;
}

// The value of an extended attribute, "<none>" when the file has none of that name.
std::string attribute(const std::string& path, const std::string& name) {
  std::string value(4096, '\0');
  const ssize_t size = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
  if (size < 0) return "<none>";
  value.resize(static_cast<std::size_t>(size));
  return value;
}

bool set_attribute(const std::string& path, const std::string& name, const std::string& value) {
  return lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

// A replaced file keeps its extended attributes and its ACL: the owning group below may only
// read, while the mask that the group bits show allows a named user to write. Without the ACL
// the group bits alone would let the owning group write.
TEST_F(PackageStepsTest, ReplacedFilesKeepTheirExtendedAttributesAndAcl) {
  const auto acl = [](std::uint16_t mask) {
    return acl_bytes({{kUserObj, 6, kNoId},
                      {kUser, 6, 1234},
                      {kGroupObj, 4, kNoId},
                      {kMask, mask, kNoId},
                      {kOther, 0, kNoId}});
  };
  spill(target("kept"), "old");
  spill(target("given"), "old");
  if (!set_attribute(target("kept"), "user.note", "probe")) {
    GTEST_SKIP() << "the file system of " << config.root_path
                 << " keeps no user extended attributes";
  }
  if (!set_attribute(target("kept"), "system.posix_acl_access", acl(6))) {
    GTEST_SKIP() << "the file system of " << config.root_path << " keeps no POSIX ACLs";
  }
  ASSERT_TRUE(set_attribute(target("kept"), "user.note", "kept note"));
  ASSERT_TRUE(set_attribute(target("given"), "system.posix_acl_access", acl(6)));
  const bool privileged = geteuid() == 0;
  if (privileged) {
    ASSERT_TRUE(set_attribute(target("kept"), "trusted.origin", "factory"));
    // File capabilities (revision 2: CAP_NET_RAW permitted) never pass to new contents.
    const std::string capability =
        std::string("\x00\x00\x00\x02\x00\x20", 6) + std::string(14, '\0');
    ASSERT_TRUE(set_attribute(target("kept"), "security.capability", capability));
  }
  ASSERT_EQ(mode_of(target("kept")), 0660u);  // the group bits show the mask
  const std::string acl_before = attribute(target("kept"), "system.posix_acl_access");
  ASSERT_EQ(acl_before, acl(6));

  const PackageMetadata pkg = package("pkg", "1.0.0");
  write_zip(archive_path(pkg),
            {{"kept", "new kept", 0}, {"given", "new given", (kUnixFile | 0640) << 16}});
  ASSERT_EQ(extract_package(config, pkg), StepResult::Succeeded);

  EXPECT_EQ(htest::read_file(target("kept")), "new kept");
  EXPECT_EQ(attribute(target("kept"), "user.note"), "kept note");
  EXPECT_EQ(attribute(target("kept"), "system.posix_acl_access"), acl_before);
  EXPECT_EQ(mode_of(target("kept")), 0660u);
  if (privileged) {
    EXPECT_EQ(attribute(target("kept"), "trusted.origin"), "factory");
    EXPECT_EQ(attribute(target("kept"), "security.capability"), "<none>");
  }
  // A mode from the archive applies as a change of mode of the old file would: the group bits
  // become the mask, the named user stays.
  EXPECT_EQ(htest::read_file(target("given")), "new given");
  EXPECT_EQ(attribute(target("given"), "system.posix_acl_access"), acl(4));
  EXPECT_EQ(mode_of(target("given")), 0640u);
}

// A process that dies while it writes a file leaves its hidden temporary file; the next
// installation that writes into that folder deletes it (and every other left there), and
// nothing else: a name no archive entry can have.
TEST_F(PackageStepsTest, LeftoverTemporaryFilesGoWithTheNextInstallationIntoTheirFolder) {
  const std::vector<std::string> leftovers = {"bin/.updater\\4242-0", "bin/.updater\\1-17",
                                              "share/doc/.updater\\99-3"};
  const std::vector<std::string> others = {
      "bin/.updater\\1-x",          "bin/.updater\\12",          "bin/updater\\1-2",
      "elsewhere/.updater\\4242-1", "share/doc/.updater\\5-5/inside", "bin/.updater-4242-0",
      "share/doc/.updater-99-3"};
  for (const auto& name : leftovers) spill(target(name), "partial");
  for (const auto& name : others) spill(target(name), "other");
  fs::create_symlink("tool", target("bin/.updater\\7-7"));
  const PackageMetadata pkg = package("pkg", "1.0.0");
  write_zip(archive_path(pkg), {{"bin/tool", "new tool", 0}, {"share/doc/readme", "new", 0}});

  ASSERT_EQ(extract_package(config, pkg), StepResult::Succeeded);
  for (const auto& name : leftovers) {
    EXPECT_FALSE(fs::exists(target(name))) << name;
    const fs::path path =
        fs::canonical(fs::path(target(name)).parent_path()) / fs::path(name).filename();
    EXPECT_TRUE(capture.has(kInfo, kTarget, "Removed the leftover temporary file " + path.string()))
        << name;
  }
  for (const auto& name : others) EXPECT_EQ(htest::read_file(target(name)), "other") << name;
  EXPECT_TRUE(fs::is_symlink(target("bin/.updater\\7-7")));
  EXPECT_EQ(htest::read_file(target("bin/tool")), "new tool");
}

// A package may install a file named as the daemon once named its temporary files: the next
// installation into that folder leaves it where it is.
TEST_F(PackageStepsTest, APackageFileNamedLikeATemporaryFileStaysInstalled) {
  const PackageMetadata first = package("first", "1.0.0", "files = [\"share/.updater-7-7\"]\n");
  write_zip(archive_path(first), {{"share/.updater-7-7", "listed", 0}});
  ASSERT_EQ(extract_package(config, first), StepResult::Succeeded);
  const PackageMetadata second = package("second", "1.0.0");
  write_zip(archive_path(second), {{"share/other", "other", 0}});
  ASSERT_EQ(extract_package(config, second), StepResult::Succeeded);
  EXPECT_EQ(htest::read_file(target("share/.updater-7-7")), "listed");
  EXPECT_FALSE(capture.has_containing(kTarget, "Removed the leftover temporary file"));
}

}  // namespace
}  // namespace updater
