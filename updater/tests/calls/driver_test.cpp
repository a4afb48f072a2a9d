/*
 * Checks the update driver's own bookkeeping: the state cell and its guards, request ids, the
 * status log line, reloading of the installed set, and creation from the directories on disk. The
 * tests work on the driver inside the dispatch state directly, without sending frames. Those that
 * need package directories create them under the fixture's root.
 */
#include <filesystem>

#include "calls_fixture.h"

namespace {

using calls_test::description;
using updater::DriverState;

class Driver : public calls_test::CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    make_daemon({}, {});
  }
  updater::UpdateDriver& driver() { return dispatch->driver->driver; }
};

TEST_F(Driver, GuardsRestoreThePreviousStateNotIdle) {
  auto& cell = driver().state;
  {
    // The guard must be kept in a named variable, since its destruction puts the old state back.
    // Here the states go Idle, UpdatePackage, UpdateInstalledSet and back the same way.
    auto outer = updater::set_state(driver(), DriverState::UpdatePackage);
    {
      auto inner = updater::set_state(driver(), DriverState::UpdateInstalledSet);
      EXPECT_EQ(cell.get(), DriverState::UpdateInstalledSet);
    }
    EXPECT_EQ(cell.get(), DriverState::UpdatePackage);
  }
  EXPECT_EQ(cell.get(), DriverState::Idle);
  EXPECT_EQ(updater::state_name(DriverState::UpdateAvailableSet), "UpdateAvailableSet");
}

TEST_F(Driver, RequestIdsCountDownFromBelowTheAutomaticId) {
  EXPECT_EQ(driver().next_request_id(), 4294967294u);
  EXPECT_EQ(driver().next_request_id(), 4294967293u);
  // The counter is lowered before it is returned, so from 0 it wraps round to 4294967295.
  driver().request_id = 0;
  EXPECT_EQ(driver().next_request_id(), 4294967295u);
}

TEST_F(Driver, StatusLineShowsTheStateCell) {
  updater::log_driver_status(driver());
  EXPECT_TRUE(capture.has(4, "updater::update_driver",
                          "0 packages installed, 0 available : StateCell(Idle)"));
  EXPECT_TRUE(capture.has_containing("updater::update_driver", "Connectivity: "));
  EXPECT_EQ(driver().state.debug_text(), "StateCell(Idle)");
}

TEST_F(Driver, ReloadReplacesTheInstalledSetOrKeepsItSilently) {
  root.write_file("/data/updater/installed/a-1.0.0.toml", description("a", "1.0.0"));
  updater::reload_installed_set(driver());
  EXPECT_EQ(driver().installed.size(), 1u);
  EXPECT_EQ(driver().state.get(), DriverState::Idle);
  // The line names UpdateInstalledSet although the state is Idle again by now, so it was logged
  // while the reload was still under way.
  EXPECT_TRUE(capture.has(4, "updater::update_driver",
                          "1 packages installed, 0 available : StateCell(UpdateInstalledSet)"));

  // Cleared so that the emptiness check below covers the second reload alone.
  capture.clear();
  std::filesystem::remove_all(root.path("/data/updater/installed"));
  updater::reload_installed_set(driver());
  EXPECT_EQ(driver().installed.size(), 1u);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(Driver, CreationNeedsBothSets) {
  updater::Configuration config = driver().config;
  // An empty directory is enough for a set to count as present; a missing one makes creation
  // return null.
  root.make_dir("/data/updater/installed");
  EXPECT_EQ(updater::create_update_driver(config), nullptr);
  EXPECT_TRUE(capture.has(
      6, "updater::update_driver",
      "Failed to init UpdateDriver. installed=true available=false (" + config.running_path + ")"));
  root.make_dir("/data/updater/available");
  const auto created = updater::create_update_driver(config);
  // Stops the test here on null, because the next lines dereference the result.
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->driver.request_id, 0xFFFFFFFFu);
  EXPECT_FALSE(created->driver.client.has_value());
  EXPECT_TRUE(created->driver.package_list_etag.empty());
}

}  // namespace
