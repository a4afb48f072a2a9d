/*
 * Checks updater::download_to_file and updater::available_disk_space on files under a handset
 * root, with a local TLS server as the source. A download test registers routes, calls
 * download_to_file with the client that SetUp built, and looks at the result and the file left
 * behind. The error kind tells what went wrong: Request for a failed transfer, Http for a status
 * outside 2xx, Io for a destination that can't be opened. The disk space tests need no server and
 * compare with statvfs.
 */
#include <gtest/gtest.h>
#include <platform/log.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "log.h"
#include "support/tls_test_server.h"
#include "utils.h"

namespace {

using Kind = updater::DownloadError::Kind;
using updater_test::Route;
using updater_test::TestCa;
using updater_test::TlsTestServer;

class Downloads : public htest::HandsetTest {
 protected:
  // The CA has to be installed before the client is built, because building reads the CA file and
  // fails without it. The directory is made here because a download doesn't create missing parent
  // folders.
  void SetUp() override {
    updater::init_logging(true);
    TestCa::shared().install(root);
    root.make_dir("/data/local/tmp/updater");
    auto built = updater::build_https_client();
    ASSERT_TRUE(built) << built.error().debug_text();
    client.emplace(std::move(*built));
  }
  // download_dir() already contains the handset root, so this path suits download_to_file and
  // system calls, while root.read_file() and root.exists() take the path without the root.
  std::string dest(const std::string& name) const { return updater::download_dir() + "/" + name; }

  TlsTestServer server;
  std::optional<updater::HttpsClient> client;
};

TEST_F(Downloads, StoresTheBodyOfA2xxAnswer) {
  std::string archive;
  // The bytes run through 0 to 250 in steps of 7 (i = 36 gives 252 % 251 = 1), so NUL, line ends
  // and bytes above 127 show up if the body is treated as text anywhere.
  for (int i = 0; i < 50000; ++i) archive += static_cast<char>(i * 7 % 251);
  const std::string source = root.path("/archive.zip");
  root.write_file("/archive.zip", archive);
  server.set_route("/a-1.0.0.zip", Route::file(source));
  server.set_route("/created", Route::text("made").with_status(201));
  server.set_route("/empty", Route());
  server.set_route("/moved", Route::redirect_to("/a-1.0.0.zip"));

  htest::LogCapture capture;
  for (const auto& [path, expected] : {std::pair<std::string, std::string>{"/a-1.0.0.zip", archive},
                                       {"/created", "made"},
                                       {"/empty", ""},
                                       {"/moved", archive}}) {
    SCOPED_TRACE(path);
    const std::string file = dest("out" + path.substr(1));
    const auto done = updater::download_to_file(*client, server.url(path), file);
    ASSERT_TRUE(done) << done.error().debug_text();
    EXPECT_EQ(root.read_file(std::string(updater::kDownloadDir) + "/out" + path.substr(1)),
              expected);
    EXPECT_TRUE(capture.has(ANDROID_LOG_DEBUG, "updater::utils",
                            "Downloading " + server.url(path) + " -> " + file));
  }
}

TEST_F(Downloads, AStatusOutside2xxLeavesTheDestinationAlone) {
  server.set_route("/missing", Route::text("no such package").with_status(404));
  server.set_route("/odd", Route::text("?").with_status(799));
  server.set_route("/redirect-without-location", Route().with_status(302));
  // The old contents survive only if the status is checked before the destination is opened for
  // writing, since opening with truncation would already empty the file.
  root.write_file("/data/local/tmp/updater/kept.zip", "old contents");
  for (const auto& [path, status] :
       {std::pair{"/missing", "404"}, {"/odd", "799"}, {"/redirect-without-location", "302"}}) {
    SCOPED_TRACE(path);
    const auto error_result =
        updater::download_to_file(*client, server.url(path), dest("kept.zip"));
    ASSERT_FALSE(error_result);
    const auto& error = error_result.error();
    EXPECT_EQ(error.kind, Kind::Http);
    EXPECT_EQ(error.status, status);
    EXPECT_EQ(root.read_file("/data/local/tmp/updater/kept.zip"), "old contents");
  }
  const auto error_result =
      updater::download_to_file(*client, server.url("/missing"), dest("new.zip"));
  ASSERT_FALSE(error_result);
  const auto& error = error_result.error();
  EXPECT_EQ(error.debug_text(), "Http(\"404\")");
  EXPECT_FALSE(root.exists("/data/local/tmp/updater/new.zip"));
}

TEST_F(Downloads, ADestinationThatCannotBeCreatedIsAnIoError) {
  server.set_route("/a.zip", Route::text("zip"));
  const auto error_result =
      updater::download_to_file(*client, server.url("/a.zip"), dest("no/such/dir/a.zip"));
  ASSERT_FALSE(error_result);
  const auto& error = error_result.error();
  EXPECT_EQ(error.kind, Kind::Io);
  EXPECT_EQ(error.io, std::errc::no_such_file_or_directory);
  EXPECT_EQ(error.debug_text(), "Io(\"No such file or directory (os error 2)\")");
}

TEST_F(Downloads, APlantedSymbolicLinkIsNotFollowed) {
  server.set_route("/a.zip", Route::text("attacker controlled"));
  root.write_file("/data/system/precious", "precious");
  // Both ends are real paths: the link sits where the download would go and points outside the
  // download directory. Following it would overwrite the target, so opening has to fail with an Io
  // error.
  std::filesystem::create_symlink(root.path("/data/system/precious"), dest("a.zip"));
  const auto error_result = updater::download_to_file(*client, server.url("/a.zip"), dest("a.zip"));
  ASSERT_FALSE(error_result);
  const auto& error = error_result.error();
  EXPECT_EQ(error.kind, Kind::Io);
  EXPECT_EQ(root.read_file("/data/system/precious"), "precious");
}

TEST_F(Downloads, FilesAreNotWorldWritable) {
  server.set_route("/a.zip", Route::text("zip"));
  // With a umask of 022 even a file created as 0666 would end up as 0644, so the mask is cleared
  // to see the mode the download asks for. It belongs to the whole process and is put back before
  // an ASSERT can leave the test.
  const mode_t saved = ::umask(0);
  const auto done = updater::download_to_file(*client, server.url("/a.zip"), dest("a.zip"));
  ::umask(saved);
  ASSERT_TRUE(done);
  struct stat st {};
  ASSERT_EQ(::stat(dest("a.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Downloads, RequestFailuresAreRequestErrors) {
  server.set_route("/drop", Route::text(std::string(200000, 'z')).dropping_body());
  server.set_route("/loop", Route::redirect_to("/loop"));
  const auto dropped_result =
      updater::download_to_file(*client, server.url("/drop"), dest("drop.zip"));
  ASSERT_FALSE(dropped_result);
  const auto& dropped = dropped_result.error();
  EXPECT_EQ(dropped.kind, Kind::Request);
  // A broken transfer leaves the part that arrived in place, so a caller has to go by the returned
  // error and not by the existence of the file.
  const auto partial = root.read_file("/data/local/tmp/updater/drop.zip");
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), 200000u);
  EXPECT_EQ(partial, std::string(partial.size(), 'z'));

  const auto looped_result =
      updater::download_to_file(*client, server.url("/loop"), dest("loop.zip"));
  ASSERT_FALSE(looped_result);
  const auto& looped = looped_result.error();
  EXPECT_EQ(looped.kind, Kind::Request);
  EXPECT_EQ(looped.debug_text(), "Request(" + looped.request.debug_text() + ")");
  EXPECT_EQ(looped.request.kind, updater::HttpClientError::Kind::Redirect);
  EXPECT_FALSE(root.exists("/data/local/tmp/updater/loop.zip"));
}

class DiskSpace : public htest::HandsetTest {
 protected:
  void SetUp() override { updater::init_logging(true); }
};

TEST_F(DiskSpace, IsZeroWithoutTheDownloadDirectory) {
  htest::LogCapture capture;
  // A missing directory counts as no space and isn't logged.
  EXPECT_EQ(updater::available_disk_space(), 0u);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(DiskSpace, CountsTheBlocksAvailableToUnprivilegedUsers) {
  root.make_dir("/data/local/tmp/updater");
  htest::LogCapture capture;
  const auto space = updater::available_disk_space();
  struct statvfs stats {};
  ASSERT_EQ(::statvfs(root.path("/data/local/tmp/updater").c_str(), &stats), 0);
  // Blocks of the same file system may come and go in between: compare within a margin.
  const auto expected = std::uint64_t{stats.f_bsize} * stats.f_bavail;
  // The product is taken in 64 bits, since 4096 * 2000000 is already above 4294967296. Doubles
  // keep a small negative difference from wrapping, and the margin is 64 MiB either way.
  EXPECT_NEAR(static_cast<double>(space), static_cast<double>(expected), 64.0 * 1024 * 1024);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_TRUE(capture.records()[0].text.starts_with("f_bsize=" + std::to_string(stats.f_bsize) +
                                                    " f_bfree="));
  EXPECT_NE(capture.records()[0].text.find(" f_bavail="), std::string::npos);
}

TEST(DownloadDir, IsTheFixedDirectoryUnderTheHandsetRoot) {
  htest::HandsetRoot root;
  // kDownloadDir is the path as the handset sees it; download_dir() puts the current root in
  // front.
  EXPECT_EQ(updater::kDownloadDir, "/data/local/tmp/updater");
  EXPECT_EQ(updater::download_dir(), root.path("/data/local/tmp/updater"));
}

}  // namespace
