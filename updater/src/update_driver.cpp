/*
 * Builds the shared update record from the package directories under the running path and keeps
 * its installed set and status line current. The record is handed out only when both sets loaded.
 * A rescan marks its work in the state cell through a guard and swaps the new set in only after a
 * successful load. The sets depend on the driver lock held by the caller, while the cell locks
 * itself for each single read or write.
 */
#include "update_driver.h"

#include "log.h"
#include "network_utils.h"

namespace updater {

namespace {

constexpr std::string_view target = "updater::update_driver";

}  // namespace

std::string_view state_name(DriverState state) {
  switch (state) {
    case DriverState::Idle:
      return "Idle";
    case DriverState::UpdateAvailableSet:
      return "UpdateAvailableSet";
    case DriverState::UpdateInstalledSet:
      return "UpdateInstalledSet";
    case DriverState::UpdatePackage:
      return "UpdatePackage";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can still
  // warn about an enumerator that has no case.
  return "Idle";
}

DriverState StateCell::get() const {
  std::lock_guard guard(mutex_);
  return value_;
}

void StateCell::set(DriverState state) {
  std::lock_guard guard(mutex_);
  value_ = state;
}

std::string StateCell::debug_text() const {
  // std::mutex allows try_lock to fail spuriously, so "<locked>" can show now and then with no
  // holder.
  std::unique_lock guard(mutex_, std::try_to_lock);
  if (!guard.owns_lock()) return "StateCell(<locked>)";
  return "StateCell(" + std::string(state_name(value_)) + ")";
}

// The value found here is what the destructor restores, so nested guards must end in reverse
// order. The read and the write lock the cell separately and are not one atomic step.
StateGuard::StateGuard(StateCell& cell, DriverState state) : cell_(cell) {
  previous_ = cell_.get();
  cell_.set(state);
}

StateGuard::~StateGuard() { cell_.set(previous_); }

UpdateDriver::UpdateDriver(Configuration configuration, PackageSet installed_set,
                           PackageSet available_set)
    : config(std::move(configuration)),
      installed(std::move(installed_set)),
      available(std::move(available_set)) {}

DriverHandle create_update_driver(const Configuration& config) {
  auto installed = load_package_set(config.running_path + "/installed");
  auto available = load_package_set(config.running_path + "/available");
  if (!installed || !available) {
    log(Level::Error, target,
        "Failed to init UpdateDriver. installed=", installed ? "true" : "false",
        " available=", available ? "true" : "false", " (", config.running_path, ")");
    return nullptr;
  }
  log(Level::Info, target, "Installed packages ", installed->size());
  log(Level::Info, target, "Available packages ", available->size());
  auto shared =
      std::make_shared<SharedDriver>(config, std::move(*installed), std::move(*available));
  // Nobody else can hold this lock yet; it is taken because log_driver_status requires it.
  std::lock_guard guard(shared->lock);
  log_driver_status(shared->driver);
  return shared;
}

void log_driver_status(UpdateDriver& driver) {
  log(Level::Info, target, driver.installed.size(), " packages installed, ",
      driver.available.size(), " available : ", driver.state.debug_text());
  // Checked first so that the connectivity is not looked up for a line that would be dropped.
  if (log_enabled(Level::Info)) {
    log(Level::Info, target, "Connectivity: ", connectivity_debug_text(route_connectivity()));
  }
}

void reload_installed_set(UpdateDriver& driver) {
  // The guard must stay a named local: it lives to the end of the function, so the status logged
  // below shows StateCell(UpdateInstalledSet), and the earlier state returns afterwards.
  auto guard = set_state(driver, DriverState::UpdateInstalledSet);
  if (auto installed = load_package_set(driver.installed_dir())) {
    driver.installed = std::move(*installed);
    log_driver_status(driver);
  }
}

}  // namespace updater
