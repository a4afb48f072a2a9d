/*
 * Sends update_package and test_verify_zip requests to a daemon whose package trees lie in a
 * temporary root and whose archives come from a local TLS server. A test writes its trees with
 * installed() and available() and then calls start_daemon(), which reads them. frame() brings a
 * request in; the daemon downloads what its plan needs and sends the client verify_zip requests,
 * and answer() plays the client's verdict on one of them. With the verdicts in, the update is
 * installed or refused. The tests then check the messages in the sink, the files under the root
 * and what is left pending.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "calls_fixture.h"
#include "calls_update.h"
#include "htest/process.h"
#include "package_set.h"
#include "root_folder.h"
#include "support/fake_programs.h"
#include "support/file_size_limit.h"
#include "support/test_ca.h"
#include "support/tls_test_server.h"
#include "utils.h"

namespace {

namespace fs = std::filesystem;
using calls_test::Connection;
using calls_test::description;
using updater_test::Route;

// The id of the first verify_zip request a new daemon sends. The second request carries the id one
// lower, 4294967293, so a plan with two downloads is answered with first_id and first_id - 1.
constexpr uint32_t first_id = 4294967294u;

// A package server with descriptions and zip archives, and a daemon whose trees are on disk.
class Updates : public calls_test::CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    updater_test::TestCa::shared().install(root);
    programs.add("start");
    programs.add("stop");
    fs::create_directories(repo);
    fs::create_directories(root.path("/data/local/tmp/updater"));
    fs::create_directories(running("installed"));
    fs::create_directories(running("available"));
    // A successful self-update ends by calling this hook. Counting the calls lets the test process
    // live on, and the count tells whether the daemon would have ended.
    updater::set_self_update_exit([this] { ++exits; });
  }
  void TearDown() override {
    // The counting hook holds a pointer to this fixture, so it is replaced before the fixture
    // goes. From here on the hook ends the process with status 0.
    updater::set_self_update_exit([] { std::_Exit(0); });
    CallsTest::TearDown();
  }

  std::string running(const std::string& tail) const { return root.path("/data/updater/" + tail); }

  // Writes the package's record and none of its files under /data/root. The deps text goes into
  // the description as TOML lines, such as a = "1" with its line end.
  void installed(const std::string& name, const std::string& version,
                 const std::string& deps = "") {
    root.write_file("/data/updater/installed/" + name + "-" + version + ".toml",
                    description(name, version, deps) + files_line(name));
  }
  // Puts the same description into the device's available tree and on the server. With
  // with_archive false the server gets no zip: the plan should not need it, the download should
  // fail, or the test writes an archive of its own.
  void available(const std::string& name, const std::string& version, const std::string& deps = "",
                 bool with_archive = true) {
    const std::string text = description(name, version, deps) + files_line(name);
    root.write_file("/data/updater/available/" + name + "-" + version + ".toml", text);
    std::ofstream(repo / (name + "-" + version + ".toml")) << text;
    if (with_archive) make_zip(repo / (name + "-" + version + ".zip"), name, version);
  }
  static std::string files_line(const std::string&) { return ""; }

  // An archive with one file "share/<name>.txt" holding the version.
  static void make_zip(const fs::path& path, const std::string& name, const std::string& version) {
    // Path, name and version reach the script as arguments, so they need no quoting inside the
    // Python source.
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('share/' + sys.argv[2] + '.txt', sys.argv[3])\n";
    const auto result =
        htest::run_program("/usr/bin/python3", {"-c", script, path.string(), name, version});
    // A fatal assertion returns from this helper alone: after a failed script the test itself
    // still runs on, without its archive.
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // Packages must be on disk before this call, since both sets are read here and moved into the
  // daemon. The configuration is changed afterwards, in the driver that dispatch holds, so that
  // downloads go to this test's own server and verify_zip requests carry the certificate type
  // "production".
  void start_daemon() {
    auto installed_set = updater::load_package_set(running("installed"));
    auto available_set = updater::load_package_set(running("available"));
    ASSERT_TRUE(installed_set && available_set);
    make_daemon(std::move(*installed_set), std::move(*available_set));
    auto& config = const_cast<updater::Configuration&>(dispatch->driver->driver.config);
    config.base_url = server->url("/repo");
    config.cert_type = "production";
  }

  nlohmann::json json(const std::string& text) { return nlohmann::json::parse(text); }

  // The path is the fixed text "p", which matches no archive in these tests, so the daemon has to
  // find the waiting call by the id.
  void answer(Connection& connection, uint32_t id, bool success) {
    frame(connection, R"({"name":"verify_zip","id":)" + std::to_string(id) +
                          R"(,"data":{"path":"p","success":)" + (success ? "true" : "false") +
                          "}}");
  }

  // The server serves the parent of this folder, so /repo/b-1.0.0.zip in a URL is b-1.0.0.zip in
  // here. SetUp() creates the folder.
  fs::path repo = root.dir() / "server" / "repo";
  std::unique_ptr<updater_test::TlsTestServer> server =
      std::make_unique<updater_test::TlsTestServer>(
          updater_test::TlsServerOptions::serving((root.dir() / "server").string()));
  // Declared before path, which is built from its folder. Members are destroyed in reverse order,
  // so path goes while the folder of the fake programs is still there.
  updater_test::FakePrograms programs;
  updater_test::ScopedPath path = updater_test::ScopedPath::prepend(programs.dir());
  int exits = 0;
};

// Package a has the same version on both sides, so it needs no download and its missing archive
// does no harm. root goes from 1.0.0 to 1.1.0 and b is new, which makes two operations and two
// verify_zip requests.
TEST_F(Updates, PlanIsDownloadedVerifiedAndApplied) {
  installed("root", "1.0.0", "a = \"1\"\n");
  installed("a", "1.0.0");
  available("root", "1.1.0", "a = \"1\"\nb = \"1\"\n");
  available("a", "1.0.0", "", false);
  available("b", "1.0.0");
  start_daemon();

  frame(client, R"(["update_package",5,{"name":"root"}])");
  auto requests = client.sink->take();
  ASSERT_EQ(requests.size(), 2u);
  // Ids and paths are collected in two separate sets, so the test fixes neither the order of the
  // requests nor which archive gets which id.
  std::set<uint32_t> ids;
  std::set<std::string> paths;
  for (const auto& request : requests) {
    const auto envelope = json(request);
    EXPECT_EQ(envelope["name"], "verify_zip");
    EXPECT_EQ(envelope["data"]["cert"], "production");
    ids.insert(envelope["id"].get<uint32_t>());
    paths.insert(envelope["data"]["path"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<uint32_t>{first_id, first_id - 1}));
  EXPECT_EQ(paths, (std::set<std::string>{root.path("/data/local/tmp/updater/root-1.1.0.zip"),
                                          root.path("/data/local/tmp/updater/b-1.0.0.zip")}));
  EXPECT_EQ(client.done_count, 0);
  EXPECT_TRUE(capture.has(3, "updater::update_driver", " -> 2 operations to apply"));

  answer(client, first_id, true);
  // One approval out of two brings no reply yet: the plan waits until the verdict on its other
  // archive is in too.
  EXPECT_TRUE(client.sink->take().empty());
  answer(client, first_id - 1, true);
  EXPECT_EQ(client.sink->take(),
            std::vector<std::string>{
                R"({"name":"update_package","id":5,"data":{"name":"root","success":true}})"});
  EXPECT_EQ(client.done_count, 1);
  EXPECT_EQ(root.read_file("/data/root/share/b.txt"), "1.0.0");
  EXPECT_EQ(root.read_file("/data/root/share/root.txt"), "1.1.0");
  EXPECT_TRUE(root.exists("/data/updater/installed/root-1.1.0.toml"));
  EXPECT_FALSE(root.exists("/data/updater/installed/root-1.0.0.toml"));
  EXPECT_TRUE(fs::is_empty(root.path("/data/local/tmp/updater")));
  EXPECT_TRUE(capture.has(3, "updater::operation", "Updating root 1.0.0 -> 1.1.0"));
  // The driver is read under its lock. The three installed packages are root, the untouched a and
  // the new b.
  std::lock_guard lock(dispatch->driver->lock);
  EXPECT_EQ(dispatch->driver->driver.installed.size(), 3u);
  EXPECT_EQ(dispatch->driver->driver.state.get(), updater::DriverState::Idle);
}

// The request data is an array here, ["root"], and is understood like the object form. The refusal
// comes first and the approval second, so a later success must not cover an earlier refusal. One
// refused archive stops the whole plan: b is not installed and root keeps its old record.
TEST_F(Updates, ARejectedArchiveLeavesTheDeviceAlone) {
  installed("root", "1.0.0");
  available("root", "1.1.0", "b = \"1\"\n");
  available("b", "1.0.0");
  start_daemon();
  frame(client, R"(["update_package",5,["root"]])");
  ASSERT_EQ(client.sink->take().size(), 2u);
  answer(client, first_id - 1, false);
  answer(client, first_id, true);
  EXPECT_EQ(
      client.sink->take(),
      std::vector<std::string>{
          R"({"name":"update_package","id":5,"data":{"error":"INVALID_SIGNATURE","name":"root",)"
          R"("success":false}})"});
  EXPECT_FALSE(root.exists("/data/root/share/b.txt"));
  EXPECT_TRUE(root.exists("/data/updater/installed/root-1.0.0.toml"));
  EXPECT_TRUE(fs::is_empty(root.path("/data/local/tmp/updater")));

  // A refused signature goes to the client as an error but is not logged as a failed update,
  // unlike an unknown package.
  EXPECT_FALSE(capture.has_containing("updater::calls", "update_package failed: "));

  // A late second answer for the same id is no longer routed to the call.
  answer(client, first_id, true);
  next();
  EXPECT_TRUE(capture.has(6, "updater::client_listener", "Unexpected message: verify_zip"));
}

struct ImmediateCase {
  std::string name;
  std::string reply;
};

// The three requests run one after another on the same daemon, so a failure must also leave it
// able to take the next one. d has the same version on both sides and succeeds with nothing to do,
// zzz is in neither tree, and root newly needs c, which cannot be downloaded.
TEST_F(Updates, FailuresBeforeVerificationAreAnsweredAtOnce) {
  installed("d", "1.0.0");
  available("d", "1.0.0", "", false);
  installed("root", "1.0.0");
  available("root", "1.0.0", "c = \"1\"\n", false);
  available("c", "1.0.0", "", false);  // its archive is missing on the server
  start_daemon();
  const std::string c_url = server->url("/repo/c-1.0.0.zip");
  // The raw strings with the delimiter x hold replies that contain a bracket followed by a quote,
  // which would end a plain raw string too early.
  const std::vector<ImmediateCase> cases = {
      {"d", R"({"name":"update_package","id":9,"data":{"name":"d","success":true}})"},
      {"zzz", R"x({"name":"update_package","id":9,"data":{"error":"Other(\"NoSuchPackage\")",)x"
              R"x("name":"zzz","success":false}})x"},
      {"root", R"x({"name":"update_package","id":9,"data":{"error":"DownloadFailure(\")x" + c_url +
                   R"x(\")","name":"root","success":false}})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(R"(["update_package",9,{"name":")" + c.name + R"("}])"), c.reply);
  }
  EXPECT_TRUE(capture.has_containing("updater::update_driver", "Downloading " + c_url + " -> "));
  EXPECT_TRUE(capture.has(6, "updater::calls", "update_package failed: Other(\"NoSuchPackage\")"));
  EXPECT_TRUE(root.exists("/data/updater/available/c-1.0.0.toml"));
  // None of these calls got as far as waiting for a verdict, so nothing may stay registered for
  // one.
  EXPECT_TRUE(dispatch->pending.empty());
}

TEST_F(Updates, PlanLargerThanTheFreeSpaceIsRefusedBeforeAnyDownload) {
  // Enough packages of the largest sizes to exceed whatever this disk has free.
  const uint64_t largest = 0xFFFFFFFFull;
  // One package needs 2 * 4294967295 = 8589934590 bytes, for its download and its disk size. With
  // 100000000000 bytes free the division gives 11, and the added one makes 12 packages needing
  // 103079215080 bytes. The added one keeps the sum above the free space whatever the remainder,
  // and gives one package even when the division yields 0.
  const uint64_t count = updater::available_disk_space() / (2 * largest) + 1;
  std::string dependencies;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string name = "big" + std::to_string(i);
    dependencies += name + " = \"1\"\n";
    root.write_file("/data/updater/available/" + name + "-1.0.0.toml",
                    description(name, "1.0.0", "", 0xFFFFFFFFu, 0xFFFFFFFFu));
  }
  installed("root", "1.0.0");
  available("root", "1.0.0", dependencies, false);
  start_daemon();
  EXPECT_EQ(
      call(R"(["update_package",6,{"name":"root"}])"),
      R"({"name":"update_package","id":6,"data":{"error":"InsufficientDiskSpace","name":"root",)"
      R"("success":false}})");
  // root is at 1.0.0 on both sides and adds nothing to the sum. The match stops before the free
  // space, which can change between the test's measurement and the daemon's.
  EXPECT_TRUE(capture.has_containing("updater::update_driver",
                                     "Insufficient storage to download updates: need " +
                                         std::to_string(count * 2 * largest) + " but only have "));
  EXPECT_EQ(server->requests().size(), 0u);
}

// The available description of root no longer names old, so the plan holds a removal and no
// download. With no archive to verify there is no wait, and the record is gone by the time the
// reply is read.
TEST_F(Updates, RemovalsWithoutDownloadsAreAppliedBeforeTheAnswer) {
  installed("root", "1.0.0", "old = \"1\"\n");
  installed("old", "1.0.0");
  available("root", "1.0.0", "", false);
  start_daemon();
  EXPECT_EQ(call(R"(["update_package",3,{"name":"root"}])"),
            R"({"name":"update_package","id":3,"data":{"name":"root","success":true}})");
  EXPECT_FALSE(root.exists("/data/updater/installed/old-1.0.0.toml"));
}

// Once the package named updater is installed, the exit hook runs and the client gets no reply.
// The new record on disk is what shows that the update went through.
TEST_F(Updates, SelfUpdateEndsTheDaemonWithoutAReply) {
  installed("updater", "1.0.0");
  available("updater", "1.1.0");
  start_daemon();
  frame(client, R"(["update_package",4,{"name":"updater"}])");
  ASSERT_EQ(client.sink->take().size(), 1u);
  answer(client, first_id, true);
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(client.sink->take().empty());
  EXPECT_TRUE(root.exists("/data/updater/installed/updater-1.1.0.toml"));
}

TEST_F(Updates, FailedSelfUpdateIsAnsweredAndTheDaemonStays) {
  installed("updater", "1.0.0");
  available("updater", "1.1.0", "", false);
  // available() was told to make no zip, so these bytes are what the daemon downloads. The client
  // approves them below, which moves the failure to the installation.
  std::ofstream(repo / "updater-1.1.0.zip") << "not a zip archive";
  start_daemon();
  frame(client, R"(["update_package",4,{"name":"updater"}])");
  ASSERT_EQ(client.sink->take().size(), 1u);
  answer(client, first_id, true);
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(client.sink->take(),
            std::vector<std::string>{
                R"({"name":"update_package","id":4,"data":{"error":"ApplyError","name":"updater",)"
                R"("success":false}})"});
}

// Neither pass installs anything, so root is still at 1.0.0 and the second pass can ask for the
// same update on the same daemon.
TEST_F(Updates, ClosedConnectionEndsTheWaitingCall) {
  installed("root", "1.0.0");
  available("root", "1.1.0");
  start_daemon();
  // The connection closes while the call waits, or had closed before its queued request started.
  for (const bool closed_before_start : {false, true}) {
    SCOPED_TRACE(closed_before_start);
    Connection gone;
    gone.sink->ended = closed_before_start;
    frame(gone, R"(["update_package",4,{"name":"root"}])");
    if (!closed_before_start) {
      EXPECT_EQ(gone.done_count, 0);
      // connection_closed() is called with the dispatch's lock held. The lock ends with this
      // block, before the checks that follow.
      std::lock_guard lock(dispatch->lock);
      updater::connection_closed(*dispatch, gone.out.connection());
    }
    EXPECT_EQ(gone.done_count, 1);
    EXPECT_TRUE(dispatch->pending.empty());
    const auto payloads = gone.sink->take();
    // The sink records what is written even for an ended connection, so both messages can be read.
    // The second one shows that a verdict which can no longer come counts as a refusal.
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(json(payloads[0])["name"], "verify_zip");
    EXPECT_EQ(
        payloads[1],
        R"({"name":"update_package","id":4,"data":{"error":"INVALID_SIGNATURE","name":"root",)"
        R"("success":false}})");
    next();
    EXPECT_FALSE(dispatch->busy);
    EXPECT_TRUE(root.exists("/data/updater/installed/root-1.0.0.toml"));
    EXPECT_TRUE(fs::is_empty(root.path("/data/local/tmp/updater")));
  }
}

// A request whose data does not decode, the exact reply, and the name of the call as the
// "Dropping" log line gives it.
struct UndecodableCase {
  std::string request;
  std::string reply;
  std::string call;
};

// The replies carry no package name or path, because the data that would have held them did not
// decode. The call is dropped at once, leaving nothing pending and the dispatch free.
TEST_F(Updates, UndecodableRequestsAreAnsweredAtOnce) {
  start_daemon();
  const UndecodableCase cases[] = {
      {R"(["update_package",3,[]])",
       R"x({"name":"update_package","id":3,"data":{"error":"invalid length 0,)x"
       R"x( expected struct UpdatePackageRequest with 1 element","success":false}})x",
       "UpdatePackageCall"},
      {R"({"name":"test_verify_zip","id":3,"data":{"path":1}})",
       R"x({"name":"test_verify_zip","id":3,"data":{"error":"invalid type: integer `1`,)x"
       R"x( expected a string","success":false}})x",
       "TestVerifyZipCall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(call(c.request), c.reply);
    EXPECT_TRUE(capture.has(3, "updater::calls", "Dropping " + c.call));
  }
  EXPECT_TRUE(dispatch->pending.empty());
  EXPECT_FALSE(dispatch->busy);
}

// start_daemon() configures "production", yet the request must say "test": this call does not
// follow the configured type. The path is passed on as given, and the test creates no such file.
TEST_F(Updates, TestVerifyZipAsksWithTheTestCertificates) {
  start_daemon();
  for (const bool success : {true, false}) {
    frame(client, R"(["test_verify_zip",11,{"path":"/sdcard/x.zip"}])");
    const auto requests = client.sink->take();
    ASSERT_EQ(requests.size(), 1u);
    const auto request = json(requests[0]);
    EXPECT_EQ(request["data"], json(R"({"cert":"test","path":"/sdcard/x.zip"})"));
    // The id is read from the request because two rounds run on one daemon, and first_id stands
    // for its first request.
    answer(client, request["id"].get<uint32_t>(), success);
    next();
    EXPECT_EQ(
        client.sink->take(),
        std::vector<std::string>{
            success ? R"({"name":"test_verify_zip","id":11,"data":{"path":"/sdcard/x.zip",)"
                      R"("success":true}})"
                    : R"({"name":"test_verify_zip","id":11,"data":{"error":"INVALID_SIGNATURE",)"
                      R"("path":"/sdcard/x.zip","success":false}})"});
  }
  EXPECT_TRUE(capture.has(6, "updater::calls", "verify_zip failed"));
  EXPECT_TRUE(capture.has(3, "updater::calls", "Dropping TestVerifyZipCall"));
}

// How the new archive of an update fails to extract.
enum class ExtractFailure { OutsideRoot, BadCrc, DiskFull, NotAZip };

// Runs its tests once for each kind of failure, which GetParam() returns.
class FailedInstall : public Updates, public ::testing::WithParamInterface<ExtractFailure> {
 protected:
  // The archive of root 1.1.0: one stored entry, named and damaged as the case wants.
  void make_archive() {
    // Small entries are stored uncompressed so that MARKER can be found in the raw archive.
    // Turning its M into m changes the content but not the recorded checksum, while sizes and
    // headers stay valid, so the damage shows only when the entry's CRC is checked.
    const std::string script =
        "import sys, zipfile\n"
        "path, name, damage = sys.argv[1], sys.argv[2], sys.argv[3] == '1'\n"
        "big = sys.argv[4] == '1'\n"
        "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED if big else zipfile.ZIP_STORED) as "
        "z:\n"
        "    z.writestr(name, 'MARKER-1.1.0' + ('x' * (1 << 20) if big else ''))\n"
        "if damage:\n"
        "    data = bytearray(open(path, 'rb').read())\n"
        "    at = data.find(b'MARKER')\n"
        "    data[at] = ord('m')\n"
        "    open(path, 'wb').write(bytes(data))\n";
    const fs::path archive = repo / "root-1.1.0.zip";
    if (GetParam() == ExtractFailure::NotAZip) {
      std::ofstream(archive) << "not a zip archive";
      return;
    }
    // The ".." in the first name leads from /data/root up to /data, so extracting the entry as
    // named would write outside the root.
    const std::string name =
        GetParam() == ExtractFailure::OutsideRoot ? "../escape.txt" : "share/root.txt";
    const bool damage = GetParam() == ExtractFailure::BadCrc;
    // The disk-full case extracts 1 MiB from an archive of a few kilobytes.
    const bool big = GetParam() == ExtractFailure::DiskFull;
    const auto result = htest::run_program(
        "python3", {"-c", script, archive.string(), name, damage ? "1" : "0", big ? "1" : "0"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
};

// The client approves the archive in each case, so the error arises while the update is being
// installed.
TEST_P(FailedInstall, KeepsTheInstalledRecordOfThePackage) {
  installed("root", "1.0.0");
  available("root", "1.1.0", "", false);
  make_archive();
  start_daemon();
  frame(client, R"(["update_package",4,{"name":"root"}])");
  ASSERT_EQ(client.sink->take().size(), 1u);
  {
    // A full disk: the extraction's writes past 64 KiB fail (EFBIG) until the reply is in.
    std::optional<updater_test::FileSizeLimit> full;
    // Set after the download and before the verdict, so the limit meets the extraction. The entry
    // holds 1048588 bytes against a limit of 65536. The optional stays empty for the other kinds
    // and ends with this block.
    if (GetParam() == ExtractFailure::DiskFull) {
      full.emplace(64 * 1024);
      ASSERT_TRUE(full->set());
    }
    answer(client, first_id, true);
    EXPECT_EQ(client.sink->take(),
              std::vector<std::string>{
                  R"({"name":"update_package","id":4,"data":{"error":"ApplyError","name":"root",)"
                  R"("success":false}})"});
  }
  if (GetParam() == ExtractFailure::DiskFull) {
    // The part of the file written before the limit was reached must not stay behind.
    EXPECT_FALSE(root.exists("/data/root/share/root.txt"));
  }
  next();
  EXPECT_TRUE(root.exists("/data/updater/installed/root-1.0.0.toml"));
  EXPECT_FALSE(root.exists("/data/updater/installed/root-1.1.0.toml"));
  // Checks the daemon's own list as well as the disk: both must still have root at 1.0.0.
  EXPECT_EQ(call(R"(["package_list",5,{}])"),
            R"({"name":"package_list","id":5,"data":{"packages":[["root","1.0.0"]]}})");
  // The package is still known, so the next update tries again instead of "NoSuchPackage".
  frame(client, R"(["update_package",6,{"name":"root"}])");
  const auto requests = client.sink->take();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json(requests[0])["name"], "verify_zip");
}

// Another user swaps a folder of the root that every entry's path passes through with a folder
// outside while the update installs, each time the walk stands in it: the walk's ".." goes back
// the way it came, so the files, the folder mode and the deletions all land under the root.
TEST_F(Updates, AFolderSwappedOutDuringTheInstallationLeadsNothingOutsideTheRoot) {
  // Through F/l: down into F/d, in and out of F/d/s 800 times, and up to "out" in the root. A
  // walk that climbed out of F/d while it stood at m/d would reach /data/out instead.
  std::string text = "d/";
  // The link text comes to 2 + 800 * 5 + 9 = 4011 characters, which still fits Linux's path limit
  // of 4096.
  for (int i = 0; i < 800; ++i) text += "s/../";
  text += "../../out";
  fs::create_directories(root.path("/data/root/F/d/s"));
  // The outside folder needs an s of its own: after a swap it stands at F/d, and the next walk
  // goes through it.
  fs::create_directories(root.path("/data/m/d/s"));
  fs::create_symlink(text, root.path("/data/root/F/l"));
  // Both possible landing places start out alike, so a write or deletion that goes astray shows up
  // in /data/out.
  for (const std::string tree : {"/data/root/out/", "/data/out/"}) {
    for (int i = 0; i < 10; ++i) root.write_file(tree + "f" + std::to_string(i), "old");
    for (int i = 0; i < 3; ++i) root.write_file(tree + "r" + std::to_string(i), "old");
    // Mode 0700 differs from the 0777 of the archive's folder entry, so the mode tells afterwards
    // which folder was changed.
    ASSERT_EQ(chmod(root.path(tree).c_str(), 0700), 0);
  }
  // Written by hand because the old record has to list files. The new description lists none, so
  // r0, r1 and r2 are removed by the update.
  const std::string head = "name = \"root\"\ndownload_size = 10\ndisk_size = 20\n";
  root.write_file("/data/updater/installed/root-1.0.0.toml",
                  head + "version = \"1.0.0\"\nfiles = [\"F/l/r0\", \"F/l/r1\", \"F/l/r2\"]\n");
  const std::string next_version = head + "version = \"1.1.0\"\n";
  root.write_file("/data/updater/available/root-1.1.0.toml", next_version);
  std::ofstream(repo / "root-1.1.0.toml") << next_version;
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    folder = zipfile.ZipInfo('F/l/')\n"
      "    folder.external_attr = (0o40777 << 16) | 0x10\n"
      "    z.writestr(folder, '')\n"
      "    for i in range(10):\n"
      "        z.writestr('F/l/f%d' % i, 'new')\n";
  const auto made =
      htest::run_program("/usr/bin/python3", {"-c", script, (repo / "root-1.1.0.zip").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  start_daemon();

  const std::string inside = root.path("/data/root/F/d");
  const std::string outside = root.path("/data/m/d");
  int swaps = 0;
  // The exchange happens while the walk stands in F/d, so the folder under it moves to m/d and the
  // other takes its place. RENAME_EXCHANGE swaps the two names in one step, so neither is missing
  // in between. The next walk swaps them back.
  updater::detail::before_walk_step = [&](int step) {
    // Step 3 is the first in F/d, after "F", "l" and "d".
    if (step != 3) return;
    EXPECT_EQ(renameat2(AT_FDCWD, inside.c_str(), AT_FDCWD, outside.c_str(), RENAME_EXCHANGE), 0);
    ++swaps;
  };
  frame(client, R"(["update_package",5,{"name":"root"}])");
  ASSERT_EQ(client.sink->take().size(), 1u);
  answer(client, first_id, true);
  // The hook refers to local variables of this test, so it is cleared as soon as the update is
  // over.
  updater::detail::before_walk_step = nullptr;

  EXPECT_EQ(client.sink->take(),
            std::vector<std::string>{
                R"({"name":"update_package","id":5,"data":{"name":"root","success":true}})"});
  // The three files removed (each looked at before the first goes, then removed), the folder
  // entry and the ten files.
  EXPECT_EQ(swaps, 17);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(root.read_file("/data/root/out/f" + std::to_string(i)), "new");
    EXPECT_EQ(root.read_file("/data/out/f" + std::to_string(i)), "old");
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(root.exists("/data/root/out/r" + std::to_string(i)));
    EXPECT_EQ(root.read_file("/data/out/r" + std::to_string(i)), "old");
  }
  struct stat status {};
  ASSERT_EQ(stat(root.path("/data/root/out").c_str(), &status), 0);
  // The folder inside took the archive's mode; the one outside, checked next, must still have
  // 0700.
  EXPECT_EQ(status.st_mode & 0777, 0777u);
  ASSERT_EQ(stat(root.path("/data/out").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

// The kinds are listed by hand, so a new enumerator is tested only once it is added here.
INSTANTIATE_TEST_SUITE_P(Kinds, FailedInstall,
                         ::testing::Values(ExtractFailure::OutsideRoot, ExtractFailure::BadCrc,
                                           ExtractFailure::DiskFull, ExtractFailure::NotAZip));

}  // namespace
