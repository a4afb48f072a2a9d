/*
 * Waits until the connectivity is known, refreshes the package list and, when allowed, feeds an
 * update_package request into the current client's dispatch as an ordinary frame. That request is
 * therefore queued like any other if a call is in progress. Without a client the tick ends after
 * the refresh.
 */
#include "calls_periodic.h"

#include <thread>

#include "calls_dispatch.h"
#include "client_listener.h"
#include "log.h"
#include "package_list.h"

namespace updater {

namespace {

constexpr std::string_view driver_target = "updater::update_driver";

}  // namespace

void periodic_tick(const PeriodicCheck& check) {
  while (!check.connectivity()) {
    if (check.sleep) {
      check.sleep(std::chrono::seconds(check.reconnect_interval));
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(check.reconnect_interval));
    }
  }
  log(Level::Info, "updater_daemon", "Checking updates");
  {
    std::lock_guard lock(check.driver->lock);
    refresh_package_list(check.driver->driver);
  }
  if (!check.auto_update) return;
  // Asked again after the refresh; a result without a value also differs from Wifi and ends the
  // tick.
  if (check.connectivity() != Connectivity::Wifi) return;

  log(Level::Error, driver_target, "standalone_update_package 0");
  std::optional<ClientSlot> client;
  {
    // The slot is copied out so that the driver lock is released before the dispatch lock is
    // taken. Calls take the dispatch lock first and the driver lock second, so holding both here
    // in reverse order could deadlock.
    std::lock_guard lock(check.driver->lock);
    client = check.driver->driver.client;
  }
  if (!client) {
    log(Level::Error, driver_target, "Can't check updates without a connection to the web runtime");
    return;
  }
  log(Level::Error, driver_target, "standalone_update_package 1");
  const std::string payload =
      write_message("update_package", automatic_request_id, Json{{"name", "root"}});
  log(Level::Error, driver_target, "standalone_update_package 2");
  log(Level::Error, driver_target, "standalone_update_package 3");
  const DoneSender done = make_done_sender(check.executor, client->dispatch);
  log(Level::Error, driver_target, "standalone_update_package 4");
  {
    std::lock_guard lock(client->dispatch->lock);
    handle_frame(*client->dispatch, payload, client->sender, done);
  }
  log(Level::Error, driver_target, "standalone_update_package 5");
}

}  // namespace updater
