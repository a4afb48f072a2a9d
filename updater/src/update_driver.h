// The daemon's one shared record of update state, behind the driver lock: the configuration,
// the installed and available package sets, the driver state in a cell with a lock of its own,
// the ETag of the last package list, the counter of the daemon's own request ids and the
// current client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "calls_channel.h"
#include "config.h"
#include "package_set.h"

namespace updater {

struct DispatchState;

enum class DriverState { Idle, UpdateAvailableSet, UpdateInstalledSet, UpdatePackage };

// "Idle", "UpdateAvailableSet", "UpdateInstalledSet", "UpdatePackage".
std::string_view state_name(DriverState state);

// The driver state with its own lock, always taken after the driver lock.
class StateCell {
 public:
  DriverState get() const;
  void set(DriverState state);
  // The cell as the status line shows it: StateCell(Idle), or StateCell(<locked>) when its
  // lock is busy (the lock is only tried).
  std::string debug_text() const;

 private:
  mutable std::mutex mutex_;
  DriverState value_ = DriverState::Idle;
};

// Holds a state while it lives; ending it writes the previous value back.
class StateGuard {
 public:
  StateGuard(StateCell& cell, DriverState state);
  ~StateGuard();
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;

 private:
  StateCell& cell_;
  DriverState previous_;
};

// The connection of the most recently accepted client.
struct ClientSlot {
  OutgoingSender sender;
  std::shared_ptr<DispatchState> dispatch;
};

struct UpdateDriver {
  UpdateDriver(Configuration config, PackageSet installed, PackageSet available);

  Configuration config;
  PackageSet installed;
  PackageSet available;
  StateCell state;
  std::string package_list_etag;
  uint32_t request_id = 0xFFFFFFFF;
  std::optional<ClientSlot> client;

  std::string installed_dir() const { return config.running_path + "/installed"; }
  std::string available_dir() const { return config.running_path + "/available"; }

  // Decrements the request counter (wrapping) and gives the new value.
  uint32_t next_request_id() { return --request_id; }
};

inline StateGuard set_state(UpdateDriver& driver, DriverState state) {
  return StateGuard(driver.state, state);
}

// The driver and its lock, shared by the listener, the calls and the periodic check.
struct SharedDriver {
  SharedDriver(Configuration config, PackageSet installed, PackageSet available)
      : driver(std::move(config), std::move(installed), std::move(available)) {}
  std::mutex lock;
  UpdateDriver driver;
};
using DriverHandle = std::shared_ptr<SharedDriver>;

// Loads both sets (installed first, then available, both before either result is looked at)
// and creates the driver; logs and gives nothing when a set cannot be loaded.
DriverHandle create_update_driver(const Configuration& config);

// Logs "<n> packages installed, <m> available : <state cell>" and, with info logging on,
// "Connectivity: <connectivity>". The caller holds the driver lock.
void log_driver_status(UpdateDriver& driver);

// Rescans the installed directory under the state UpdateInstalledSet; replaces the set and logs
// the status on success, keeps the old set silently on failure. The caller holds the driver lock.
void reload_installed_set(UpdateDriver& driver);

}  // namespace updater
