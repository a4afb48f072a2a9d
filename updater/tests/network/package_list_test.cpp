/*
 * Runs refresh_package_list on a driver whose repository is a local TLS server. A refresh fetches
 * packages.toml, which maps names to versions, then a description NAME-VERSION.toml for each
 * usable entry, writes those into the available directory and loads the available set from there.
 * If the list itself fails, because of its ETag, status, TOML or the client, no description is
 * fetched; a single bad entry is only skipped. The tests judge a refresh by the log, the server's
 * request counts, the files and the driver's fields.
 */
#include "package_list.h"

#include <gtest/gtest.h>
#include <platform/log.h>

#include <filesystem>
#include <thread>

#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "htest/process.h"
#include "log.h"
#include "support/fake_programs.h"
#include "support/tls_test_server.h"

namespace {

using updater::DriverState;
using updater_test::FakePrograms;
using updater_test::Route;
using updater_test::ScopedPath;
using updater_test::TestCa;
using updater_test::TlsTestServer;

constexpr const char* kDriver = "updater::update_driver";
constexpr const char* kList = "updater::package_list";

std::string description(const std::string& name, const std::string& version) {
  return "name = \"" + name + "\"\nversion = \"" + version +
         "\"\ndownload_size = 10\ndisk_size = 20\n";
}

class PackageListRefresh : public htest::HandsetTest {
 protected:
  void SetUp() override {
    updater::init_logging(true);
    TestCa::shared().install(root);
    // The refresh finds this ip program first on PATH, and the wlan0 in its output is what makes
    // it report the connectivity as Wifi.
    programs.add("ip", "192.168.1.0/24 dev wlan0\n");
    root.make_dir("/data/updater/installed");
    root.make_dir("/data/updater/available");
    updater::Configuration config;
    config.running_path = root.path("/data/updater");
    config.base_url = server.url("/repo");
    driver.emplace(config, updater::PackageSet{}, updater::PackageSet{});
  }
  void serve_list(const std::string& list, const std::string& etag = "") {
    auto route = Route::text(list);
    if (!etag.empty()) route.with_header("ETag", etag);
    server.set_route("/repo/packages.toml", route);
  }
  std::string available_file(const std::string& name) const {
    return root.read_file("/data/updater/available/" + name);
  }
  void refresh() { updater::refresh_package_list(*driver); }
  std::size_t description_requests() const {
    // Counts whatever isn't a request for the list, so a request for an unexpected path is caught
    // too.
    return server.requests().size() - server.request_count("/repo/packages.toml");
  }

  FakePrograms programs;
  ScopedPath path = ScopedPath::prepend(programs.dir());
  TlsTestServer server;
  std::optional<updater::UpdateDriver> driver;
  htest::LogCapture capture;
};

TEST_F(PackageListRefresh, FetchesAndWritesEachListedDescription) {
  serve_list("a = \"1.0.0\"\n");
  server.set_route("/repo/a-1.0.0.toml", Route::text(description("a", "1.0.0")));
  refresh();

  EXPECT_EQ(available_file("a-1.0.0.toml"), description("a", "1.0.0"));
  ASSERT_NE(driver->available.find("a"), nullptr);
  EXPECT_TRUE(capture.has(ANDROID_LOG_INFO, kDriver,
                          "Downloading package list from " + server.url("/repo/packages.toml")));
  EXPECT_TRUE(capture.has(ANDROID_LOG_INFO, kDriver, "Updated available set with 1 packages"));
  EXPECT_TRUE(capture.has(ANDROID_LOG_INFO, kDriver, "Connectivity: Some(Wifi)"));
  EXPECT_EQ(driver->state.get(), DriverState::Idle);

  // No ETag: every refresh processes the whole list again.
  EXPECT_EQ(driver->package_list_etag, "");
  refresh();
  EXPECT_EQ(server.request_count("/repo/packages.toml"), 2u);
  EXPECT_EQ(server.request_count("/repo/a-1.0.0.toml"), 2u);
}

TEST_F(PackageListRefresh, TheSameEtagTwiceLeavesEverythingAlone) {
  serve_list("a = \"1.0.0\"\n", "\"v1\"");
  server.set_route("/repo/a-1.0.0.toml", Route::text(description("a", "1.0.0")));
  refresh();
  EXPECT_EQ(driver->package_list_etag, "\"v1\"");

  // The second refresh runs while another state is held, and is slow enough to be watched.
  serve_list("a = \"2.0.0\"\n", "\"v1\"");
  // The list now says 2.0.0 under the same ETag, so only the ETag can make the driver stop. The
  // delayed head gives the test time to see the state during the refresh.
  server.set_route("/repo/packages.toml",
                   Route::text("a = \"2.0.0\"\n").with_header("ETag", "\"v1\"").stalling_head(0.5));
  capture.clear();
  {
    // The refresh sets UpdateAvailableSet on top of this state and has to restore UpdatePackage
    // afterwards, not Idle.
    const auto held = updater::set_state(*driver, DriverState::UpdatePackage);
    std::thread refresher([this] { refresh(); });
    EXPECT_TRUE(htest::eventually(
        [this] { return driver->state.get() == DriverState::UpdateAvailableSet; }));
    refresher.join();
    EXPECT_EQ(driver->state.get(), DriverState::UpdatePackage);
  }
  EXPECT_EQ(capture.records(),
            (std::vector<htest::LogRecord>{
                {ANDROID_LOG_INFO, kDriver,
                 "Downloading package list from " + server.url("/repo/packages.toml")},
                {ANDROID_LOG_ERROR, kDriver, "Failed to download package list: Unchanged"}}));
  EXPECT_EQ(server.request_count("/repo/a-2.0.0.toml"), 0u);
  EXPECT_EQ(updater::to_string(driver->available.find("a")->version), "1.0.0");
}

TEST_F(PackageListRefresh, AnEtagThatIsNotTextCountsAsNone) {
  serve_list("", "\"caf\xC3\xA9\"");  // sent as the single byte 0xE9
  refresh();
  EXPECT_EQ(driver->package_list_etag, "");
  capture.clear();
  refresh();
  // A stored ETag would make this second, identical answer count as Unchanged.
  EXPECT_FALSE(capture.has_containing(kDriver, "Unchanged"));
  EXPECT_TRUE(capture.has(ANDROID_LOG_INFO, kDriver, "Updated available set with 0 packages"));
}

TEST_F(PackageListRefresh, AListThatIsNotATableOfTextsFailsWhole) {
  // A null error leaves only the wording open: the decode record and the driver's record still
  // have to carry the same message.
  struct Case {
    const char* list;
    const char* error;
  } cases[] = {
      {"a = \"1.0.0\"\nb = 5\n", "invalid type for `b`, expected a string"},
      {"a = \"1.0.0\"\n[c]\nd = \"1.0.0\"\n", "invalid type for `c`, expected a string"},
      {"a = \"1.0.0\"\na = \"2.0.0\"\n", nullptr},
      {"<html>not a list</html>", nullptr},
  };
  server.set_route("/repo/a-1.0.0.toml", Route::text(description("a", "1.0.0")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    capture.clear();
    serve_list(c.list, "\"e2\"");
    refresh();
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].prio, ANDROID_LOG_ERROR);
    EXPECT_EQ(records[1].tag, kList);
    ASSERT_TRUE(records[1].text.starts_with("Failure decoding toml document: "));
    const std::string error =
        records[1].text.substr(std::string("Failure decoding toml document: ").size());
    if (c.error) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(records[2],
              (htest::LogRecord{ANDROID_LOG_ERROR, kDriver,
                                "Failed to download package list: Toml(\"" + error + "\")"}));
    // The ETag e2 is not stored because the list failed; if it were, the next refresh would end as
    // Unchanged and the list wouldn't be tried again.
    EXPECT_EQ(driver->package_list_etag, "");
    // The first two lists have a valid entry for a, yet it isn't fetched: the whole list is
    // decoded before the first description is requested.
    EXPECT_FALSE(root.exists("/data/updater/available/a-1.0.0.toml"));
    EXPECT_EQ(description_requests(), 0u);
  }
}

TEST_F(PackageListRefresh, BadDescriptionsAreSkippedAndTheOthersWritten) {
  serve_list("a = \"1.0.0\"\nb = \"2.0.0\"\nc = \"3.0.0\"\nd = \"4.0.0\"\n");
  server.set_route("/repo/a-1.0.0.toml", Route::text("garbage [["));
  server.set_route("/repo/b-2.0.0.toml", Route::text(description("b", "2.0.0")));
  server.set_route("/repo/c-3.0.0.toml", Route::text(description("c", "3.0.0")).dropping_body());
  // Listed as 4.0.0, describes 5.0.0: written, counted, then refused by the directory scan.
  server.set_route("/repo/d-4.0.0.toml", Route::text(description("d", "5.0.0")));
  refresh();

  EXPECT_TRUE(capture.has(ANDROID_LOG_ERROR, kList,
                          "Failed to parse package meta data from " +
                              server.url("/repo/a-1.0.0.toml") + " : |garbage [[|"));
  // Counts the descriptions written, b and d, not the size of the set loaded afterwards, which
  // lacks d.
  EXPECT_TRUE(capture.has(ANDROID_LOG_INFO, kDriver, "Updated available set with 2 packages"));
  EXPECT_TRUE(
      capture.has_containing("updater::package_set", "Invalid file name: expected d-5.0.0"));
  EXPECT_FALSE(root.exists("/data/updater/available/a-1.0.0.toml"));
  // A dropped description leaves no file at all, unlike download_to_file, which keeps the part
  // that arrived.
  EXPECT_FALSE(root.exists("/data/updater/available/c-3.0.0.toml"));
  EXPECT_EQ(available_file("b-2.0.0.toml"), description("b", "2.0.0"));
  EXPECT_NE(driver->available.find("b"), nullptr);
  EXPECT_EQ(driver->available.find("d"), nullptr);
}

TEST_F(PackageListRefresh, NamesAndVersionsWithSlashesAreSkipped) {
  // Pasted into a path, the first entry would give available/../../evil-1.0.0.toml, which is
  // /data/evil-1.0.0.toml, and the second available/b-1/../../../x.toml, which is /data/x.toml.
  // Both are dropped before a request is made.
  serve_list("\"../../evil\" = \"1.0.0\"\nb = \"1/../../../x\"\n");
  refresh();
  EXPECT_EQ(description_requests(), 0u);
  EXPECT_TRUE(capture.has(ANDROID_LOG_INFO, kDriver, "Updated available set with 0 packages"));
  EXPECT_FALSE(root.exists("/evil-1.0.0.toml"));
  EXPECT_FALSE(root.exists("/data/evil-1.0.0.toml"));
}

TEST_F(PackageListRefresh, AnEmptyListKeepsStaleDescriptions) {
  root.write_file("/data/updater/available/c-1.0.0.toml", description("c", "1.0.0"));
  serve_list("");
  refresh();
  EXPECT_EQ(description_requests(), 0u);
  EXPECT_TRUE(capture.has(ANDROID_LOG_INFO, kDriver, "Updated available set with 0 packages"));
  // c isn't on the list, but a refresh removes no files and loads the set from the whole
  // directory, so c turns up although the driver started with an empty set.
  EXPECT_NE(driver->available.find("c"), nullptr);
  EXPECT_TRUE(root.exists("/data/updater/available/c-1.0.0.toml"));
}

TEST_F(PackageListRefresh, AnErrorAnswerIsAFailedRefresh) {
  // Body and ETag would both be usable, so the test shows that the status is checked first and
  // that neither is taken from an error answer.
  server.set_route(
      "/repo/packages.toml",
      Route::text("a = \"1.0.0\"\n").with_status(503).with_header("ETag", "\"maintenance\""));
  server.set_route("/repo/a-1.0.0.toml", Route::text(description("a", "1.0.0")));
  refresh();
  EXPECT_TRUE(
      capture.has(ANDROID_LOG_ERROR, kDriver,
                  "Failed to download package list: HttpClient(Http(\"status code 503\"))"));
  EXPECT_FALSE(capture.has_containing(kDriver, "Updated available set"));
  EXPECT_EQ(driver->package_list_etag, "");
  EXPECT_EQ(description_requests(), 0u);
}

TEST_F(PackageListRefresh, WithoutTheCaFileNothingIsFetched) {
  // The driver was made while the file still existed, so the failure shows that the client is
  // built during the refresh.
  std::filesystem::remove(root.path("/system/etc/ca-bundle.crt"));
  serve_list("a = \"1.0.0\"\n");
  refresh();
  EXPECT_TRUE(capture.has_containing(kDriver,
                                     "Failed to download package list: HttpClient(Build(\"error:"));
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(PackageListRefresh, UnwritableAvailableDirectoryKeepsTheOldSet) {
  root.write_file("/data/updater/available/c-1.0.0.toml", description("c", "1.0.0"));
  updater::reload_installed_set(*driver);  // leaves the available set alone
  driver->available = *updater::load_package_set(root.path("/data/updater/available"));
  // With the directory gone, creating a file fails even for root, whom missing write permission
  // wouldn't stop.
  std::filesystem::remove_all(root.path("/data/updater/available"));
  serve_list("a = \"1.0.0\"\n");
  server.set_route("/repo/a-1.0.0.toml", Route::text(description("a", "1.0.0")));
  // Drops the records of reload_installed_set, so the last check looks at the refresh alone.
  capture.clear();
  refresh();
  const std::string path = root.path("/data/updater/available/a-1.0.0.toml");
  EXPECT_TRUE(
      capture.has(ANDROID_LOG_ERROR, kList,
                  "Failed to create file " + path + ": No such file or directory (os error 2)"));
  EXPECT_TRUE(capture.has(ANDROID_LOG_INFO, kDriver, "Updated available set with 0 packages"));
  // Loading from the missing directory fails, and the driver then keeps the set it had instead of
  // an empty one.
  EXPECT_NE(driver->available.find("c"), nullptr);
  EXPECT_FALSE(capture.has_containing(kDriver, "packages installed"));
}

TEST(PackageListError, DebugTexts) {
  using updater::PackageListError;
  EXPECT_EQ(PackageListError::unchanged().debug_text(), "Unchanged");
  // Quotes and line ends are escaped, which keeps an error on a single log line.
  EXPECT_EQ(PackageListError::toml_error("bad \"key\"\nhere").debug_text(),
            "Toml(\"bad \\\"key\\\"\\nhere\")");
  const updater::HttpClientError slow{updater::HttpClientError::Kind::Timeout, "slow"};
  // The inner error's text is put in as it is, without escaping its quotes a second time.
  EXPECT_EQ(PackageListError::http_client(slow).debug_text(), "HttpClient(Timeout(\"slow\"))");
}

}  // namespace
