/*
 * Starts the daemon on good and bad configurations and file trees, and checks what it logs, what
 * it leaves on disk and how it ends. Tests that expect a refusal write the configuration and use
 * run(), which waits for the program to end; the others use start() and look at a daemon that
 * stays up. The keys map, the handset root and the log file are shared by the steps of a test, so
 * a test that starts the daemon repeatedly removes the log in between. A refused start still exits
 * with status 0, which makes the log the place where failures are told apart.
 */
#include <filesystem>

#include "daemon_fixture.h"

namespace {

using daemon_test::DaemonTest;

constexpr const char* config_tag = "updater::config";
constexpr const char* daemon_tag = "updater_daemon";

class Startup : public DaemonTest {
 protected:
  // Runs the daemon on the configuration and expects it to stop at once with status 0.
  void expect_refused() {
    write_config();
    const auto result = run({config_path()});
    EXPECT_EQ(result.exit_code, 0);
    // Without this a daemon that went on running until the time limit might pass for one that
    // stopped by itself.
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(log_has(6, daemon_tag, "Failed to load config file from " + config_path()));
  }
};

TEST_F(Startup, WithoutArgumentLogsTheUsage) {
  const auto result = run({});
  EXPECT_EQ(result.exit_code, 0);
  // Compares the whole log, so an additional line would fail the test as well.
  EXPECT_EQ(log(),
            (std::vector<htest::LogRecord>{{6, daemon_tag, "Usage: updater path/to/config.toml"}}));
}

TEST_F(Startup, MissingFileIsOnlyReportedByTheCaller) {
  // The second argument shows that further arguments have no effect. The whole log is compared:
  // the reader of the configuration adds no line of its own for a missing file.
  const auto result = run({root.path("/nowhere.toml"), "ignored"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(),
            (std::vector<htest::LogRecord>{
                {6, daemon_tag, "Failed to load config file from " + root.path("/nowhere.toml")}}));
}

TEST_F(Startup, TextThatIsNotUtf8CannotBeRead) {
  // The byte 0xff cannot occur in UTF-8, so the failure comes while reading, before the text is
  // parsed as TOML.
  root.write_file("/etc/updater.toml", "verbose = \"\xff\"\n");
  const auto result = run({config_path()});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(htest::has_text_containing(log(), config_tag, "Failed to read configuration: "));
  EXPECT_TRUE(log_has(6, daemon_tag, "Failed to load config file from " + config_path()));
}

TEST_F(Startup, EveryKeyIsRequired) {
  // A copy, because the loop changes keys: each round starts from the full set and drops one key.
  const auto all = keys;
  for (const auto& [key, value] : all) {
    SCOPED_TRACE(key);
    keys = all;
    keys.erase(key);
    // Clears the lines of the round before, which would otherwise satisfy the "Failed to load"
    // check in expect_refused().
    std::filesystem::remove(root.log_path());
    expect_refused();
    EXPECT_TRUE(htest::has_record(log(), 6, config_tag,
                                  "Failed to parse configuration: missing field `" + key + "`"));
  }
}

struct BadValue {
  std::string key;
  std::string value;
  std::string message;  // the start of the error-level line
};

class BadValues : public Startup, public ::testing::WithParamInterface<BadValue> {};

TEST_P(BadValues, AreRefused) {
  // The value goes into the file as raw TOML. "\"60\"" is therefore a string where a number
  // belongs, and "true\nauto_update = false" adds a second line that defines the key twice.
  keys[GetParam().key] = GetParam().value;
  expect_refused();
  EXPECT_TRUE(htest::has_text_containing(log(), config_tag, GetParam().message));
  const auto records = log();
  ASSERT_FALSE(records.empty());
  // The precise reason has to be the first line of the log, ahead of the general one that
  // expect_refused() looks for.
  EXPECT_EQ(records.front().text.rfind(GetParam().message, 0), 0u) << records.front().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadValues,
    ::testing::Values(
        BadValue{"update_interval", "\"60\"",
                 "Failed to parse configuration: invalid type: string"},
        BadValue{"reconnect_interval", "-1",
                 "Failed to parse configuration: invalid value: integer `-1`"},
        BadValue{"update_interval", "0",
                 "Failed to parse configuration: invalid value: integer `0`"},
        BadValue{"verbose", "1", "Failed to parse configuration: invalid type: integer"},
        BadValue{"socket_path", "[\"a\"]", "Failed to parse configuration: invalid type: array"},
        BadValue{"auto_update", "true\nauto_update = false", "Failed to parse configuration: "},
        BadValue{"base_url", "\"packages\"", "Failed to parse base_url: "},
        BadValue{"max_connections", "0",
                 "Failed to parse configuration: invalid value: integer `0`, expected a "
                 "positive integer for key `max_connections`"},
        BadValue{"max_connections", "\"8\"",
                 "Failed to parse configuration: invalid type: string, expected a positive "
                 "integer for key `max_connections`"}));

TEST_F(Startup, ExtraKeysAndCertTypes) {
  keys["cert_type"] = "\"stage\"";
  // In TOML the verbose under [table] is another key than the one at the top level, so its string
  // value does not clash with the boolean expected there.
  write_config("unknown = [1, 2]\n[table]\nverbose = \"x\"\n");
  start();
  EXPECT_FALSE(htest::has_text_containing(log(), config_tag, "cert_type"));
  EXPECT_TRUE(log_has(4, daemon_tag, "Starting updater 1.0.3"));
}

TEST_F(Startup, UnknownCertTypeIsForcedToTest) {
  keys["cert_type"] = "\"Production\"";
  start();
  EXPECT_TRUE(
      log_has(6, config_tag, "Forced configuration cert_type to 'test' instead of 'Production'."));
}

TEST_F(Startup, VerboseChangesNothing) {
  for (const char* verbose : {"false", "true"}) {
    keys["verbose"] = verbose;
    write_config();
    start();
    EXPECT_TRUE(log_has(3, "updater::client_listener", "Starting socket listener"));
    // The daemon is let go before its log is removed, so the next round finds only the lines of
    // its own start.
    daemon.reset();
    std::filesystem::remove(root.log_path());
  }
}

// The first start copies both factory descriptions into the installed tree. The second finds that
// tree in place and leaves it alone, so b, added to the factory in between, is not installed.
TEST_F(Startup, SeedsAnEmptyInstalledTreeOnce) {
  add_description("/system/updater/factory", "root", "1.0.0");
  add_description("/system/updater/factory", "a", "2.0.0");
  start();
  EXPECT_TRUE(log_has(4, daemon_tag, "Initialized updater with 2 system packages."));
  EXPECT_TRUE(log_has(4, "updater::update_driver", "Installed packages 2"));
  EXPECT_TRUE(log_has(4, "updater::update_driver", "Available packages 0"));
  EXPECT_TRUE(
      log_has(4, "updater::update_driver", "2 packages installed, 0 available : StateCell(Idle)"));
  EXPECT_TRUE(root.exists("/data/updater/installed/a-2.0.0.toml"));
  EXPECT_TRUE(root.exists("/data/updater/available"));
  daemon.reset();

  std::filesystem::remove(root.log_path());
  add_description("/system/updater/factory", "b", "1.0.0");
  start();
  EXPECT_FALSE(htest::has_text_containing(log(), daemon_tag, "Initialized updater"));
  EXPECT_FALSE(root.exists("/data/updater/installed/b-1.0.0.toml"));
}

// With nothing to seed from, the start fails and must not leave a half-made /data/updater behind,
// which a later start could take for an initialized tree.
TEST_F(Startup, WithoutFactoryTreeTheDriverCannotStart) {
  std::filesystem::remove_all(root.path("/system/updater/factory"));
  write_config();
  const auto result = run({config_path()});
  EXPECT_EQ(result.exit_code, 0);
  const auto records = log();
  EXPECT_TRUE(htest::has_text_containing(records, daemon_tag, "Failed to initialize updater: "));
  EXPECT_TRUE(htest::has_record(records, 6, "updater::update_driver",
                                "Failed to init UpdateDriver. installed=false available=false (" +
                                    root.path("/data/updater") + ")"));
  EXPECT_TRUE(
      htest::has_record(records, 6, daemon_tag, "Unable to start update driver, shutting down."));
  EXPECT_FALSE(root.exists("/data/updater"));
}

TEST_F(Startup, DownloadDirectoryIsEmptiedAtStart) {
  root.write_file("/data/local/tmp/updater/old.zip", "stale");
  start();
  EXPECT_FALSE(root.exists("/data/local/tmp/updater/old.zip"));
  EXPECT_TRUE(root.exists("/data/local/tmp/updater"));
  EXPECT_TRUE(htest::has_text_containing(log(), daemon_tag, " bytes at /data/local/tmp/updater."));
}

TEST_F(Startup, DownloadDirectoryThatCannotBeCreatedStopsTheDaemon) {
  // A regular file in the place of the parent folder makes it impossible to create the updater
  // folder below it.
  root.write_file("/data/local/tmp", "a file where a folder belongs");
  write_config();
  const auto result = run({config_path()});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(log_has(6, daemon_tag, "Failed to create temporary storage space."));
}

TEST_F(Startup, StaleSocketFileIsReplaced) {
  // bind() fails with "address in use" when a file already exists at the path, so the daemon can
  // be reached here only if it removed the old one first.
  root.write_file("/dev/socket/updater", "stale");
  start();
  daemon_test::FrameClient client(socket_path());
  ASSERT_TRUE(client.connected());
  client.send(R"(["ping_pong",1,[2]])");
  EXPECT_EQ(client.read_frame(), R"({"name":"ping_pong","id":1,"data":{"what":2}})");
}

TEST_F(Startup, SocketPathOf108BytesCannotBeBound) {
  std::string path = root.path("/s");
  // Pads to exactly 108 bytes: a path of 40 bytes gets 68 more. The root's path must be shorter
  // than that, or the unsigned subtraction would wrap round. Linux gives sun_path 108 bytes, which
  // leaves no room for the closing zero.
  path += std::string(108 - path.size(), 'x');
  ASSERT_EQ(path.size(), 108u);
  keys["socket_path"] = "\"" + path + "\"";
  write_config();
  const auto result = run({config_path()});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(log_has(6, "updater::client_listener",
                      "Unable to bind socket at " + path + " : File name too long (os error 36)"));
}

}  // namespace
