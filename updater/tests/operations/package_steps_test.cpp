#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "htest/files.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "log.h"
#include "operation.h"
#include "utils.h"
#include "zip_writer.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test::write_zip;
using test::ZipEntry;

constexpr int kDebug = 3;
constexpr int kError = 6;
constexpr std::string_view kTarget = "updater::operation";
constexpr zip_uint32_t kUnixFile = 0100000;
constexpr zip_uint32_t kUnixDir = 0040000;

void spill(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// A handset root with the description trees, a root path, the download directory, and fake
// "start" and "stop" programs first on the search path that record their argument.
class PackageStepsTest : public htest::HandsetTest {
 protected:
  PackageStepsTest() {
    init_logging(true);
    umask(022);
    config.running_path = (root.dir() / "run").string();
    config.root_path = (root.dir() / "target").string();
    fs::create_directories(config.running_path + "/installed");
    fs::create_directories(config.running_path + "/available");
    fs::create_directories(config.root_path);
    fs::create_directories(download_dir());
    bin = (root.dir() / "bin").string();
    fs::create_directories(bin);
    for (const char* program : {"start", "stop"}) fake_program(program, "exit 0");
    saved_path = std::getenv("PATH");
    setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  }
  ~PackageStepsTest() override { setenv("PATH", saved_path.c_str(), 1); }

  void fake_program(const std::string& name, const std::string& ending) const {
    const std::string path = bin + "/" + name;
    spill(path, "#!/bin/sh\necho \"" + name + " $*\" >> '" + calls_file() + "'\n" + ending + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string calls_file() const { return (root.dir() / "calls").string(); }
  std::string calls() const { return htest::read_file(calls_file()); }

  PackageMetadata package(const std::string& name, const std::string& version,
                          const std::string& extra = "") {
    const std::string toml = "name = \"" + name + "\"\nversion = \"" + version +
                             "\"\ndownload_size = 1\ndisk_size = 1\n" + extra;
    auto parsed = parse_package_metadata(toml);
    EXPECT_TRUE(parsed);
    spill(available_description_path(config, *parsed), toml);
    return parsed.value_or(PackageMetadata{});
  }

  std::string target(const std::string& relative) const {
    return config.root_path + "/" + relative;
  }

  Configuration config;
  std::string bin;
  std::string saved_path;
  htest::LogCapture capture;
};

TEST_F(PackageStepsTest, UnixArchiveIsExtractedWithItsModes) {
  const PackageMetadata tool = package("tool", "1.2.0", "service = \"toold\"\n");
  const std::string data(100000, 'x');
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
  EXPECT_EQ(mode_of(target("bin")), 0750u);
  EXPECT_EQ(htest::read_file(target("share/big.bz2")), data);
  EXPECT_EQ(mode_of(target("share/big.bz2")), 0640u);
  EXPECT_EQ(htest::read_file(target("share/stored")), "plain");
  EXPECT_EQ(mode_of(target("share/stored")), 0755u);  // never setuid, setgid or sticky
  EXPECT_EQ(mode_of(target("etc/untouched")), 0644u);
  EXPECT_FALSE(fs::exists(target("META-INF")));
  EXPECT_FALSE(fs::exists(target("META-INFO.txt")));
  EXPECT_EQ(htest::read_file(installed_description_path(config, tool)),
            htest::read_file(available_description_path(config, tool)));
  EXPECT_EQ(calls(), "start toold\n");

  const std::string archive = archive_path(tool);
  EXPECT_TRUE(capture.has(kDebug, kTarget, "Extracting content from " + archive));
  EXPECT_TRUE(capture.has(kDebug, kTarget, "Extracting META-INF/CERT.SF"));
  EXPECT_TRUE(capture.has(kDebug, kTarget, "Extracting bin/tool"));
  EXPECT_TRUE(capture.has(kDebug, kTarget, "Will extract to " + target("bin/tool")));
  EXPECT_FALSE(capture.has(kDebug, kTarget, "Will extract to " + target("META-INF/CERT.SF")));
  EXPECT_TRUE(capture.has(kDebug, kTarget, "Running `start toold`"));
}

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
  EXPECT_EQ(mode_of(target("zero.txt")), 0644u);
  EXPECT_EQ(mode_of(target("other.txt")), 0644u);
  EXPECT_EQ(calls(), "");  // no service
}

TEST_F(PackageStepsTest, UnreadableArchivesFailWithoutTouchingTheRoot) {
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
  const auto central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  bytes[8] = bytes[central + 10] = 77;  // method of the local and the central header
  spill(archive_path(odd), bytes);
  EXPECT_EQ(extract_package(config, odd), StepResult::Failed);
  EXPECT_TRUE(
      capture.has(kError, kTarget, "Unexpected ZIP error: Compression method not supported"));

  EXPECT_TRUE(fs::is_empty(config.root_path));
  EXPECT_TRUE(fs::is_empty(config.running_path + "/installed"));
  EXPECT_EQ(calls(), "");
}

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
  EXPECT_TRUE(fs::is_empty(config.root_path));
}

TEST_F(PackageStepsTest, MissingAvailableDescriptionFailsBeforeTheServiceStarts) {
  PackageMetadata lost = package("lost", "1.0.0", "service = \"s\"\n");
  write_zip(archive_path(lost), {{"file", "data", 0}});
  fs::remove(available_description_path(config, lost));
  EXPECT_EQ(extract_package(config, lost), StepResult::Failed);
  EXPECT_TRUE(capture.has_containing(kTarget, "Unexpected IO error: "));
  EXPECT_EQ(htest::read_file(target("file")), "data");
  EXPECT_EQ(calls(), "");
}

TEST_F(PackageStepsTest, RemovalDeletesFilesAndTheInstalledDescription) {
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
  EXPECT_EQ(remove_package(config, old), StepResult::Failed);
  EXPECT_FALSE(fs::exists(target("bin/old")));
  EXPECT_TRUE(capture.has(kError, kTarget, "Unexpected IO error: No such file or directory"));
}

TEST_F(PackageStepsTest, RemovalRefusesFileListsOutsideTheRoot) {
  spill((root.dir() / "precious").string(), "keep");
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

TEST_F(PackageStepsTest, TheDaemonsOwnServiceIsNeverStoppedOrStarted) {
  const PackageMetadata self = package("updater", "2.0.0", "service = \"updaterd\"\n");
  write_zip(archive_path(self), {{"bin/updater", "new", 0}});
  spill(installed_description_path(config, self), "description");
  EXPECT_EQ(remove_package(config, self), StepResult::Succeeded);
  EXPECT_EQ(extract_package(config, self), StepResult::Succeeded);
  EXPECT_EQ(calls(), "");
}

TEST_F(PackageStepsTest, CommandFailuresAreOnlyLogged) {
  fake_program("stop", "exit 1");
  fake_program("start", "kill -9 $$");
  run_command("stop", "svc");
  run_command("start", "svc");
  run_command("no-such-program-here", "svc");
  run_command("stop", "a/b");
  run_command("stop", "");
  EXPECT_EQ(calls(), "stop svc\nstart svc\n");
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

TEST_F(PackageStepsTest, ServicesStartWithTheDefaultBrokenPipeAction) {
  signal(SIGPIPE, SIG_IGN);  // as the daemon does
  fake_program("start", "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > '" + calls_file() +
                            ".ignored'");
  run_command("start", "svc");
  signal(SIGPIPE, SIG_DFL);
  const std::string ignored = htest::read_file(calls_file() + ".ignored");
  ASSERT_FALSE(ignored.empty());
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
}

}  // namespace
}  // namespace updater
