// The periodic update check: on each tick of the interval timer the daemon learns its
// connectivity, refreshes the package list and, with automatic update on Wi-Fi, asks itself to
// bring the package "root" up to date as if the current client had sent that request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "network_utils.h"
#include "update_driver.h"

namespace updater {

// The id of the automatic "update_package" request.
inline constexpr uint32_t automatic_request_id = 0xFFFFFFFF;

struct PeriodicCheck {
  DriverHandle driver;
  uint64_t reconnect_interval = 0;  // seconds
  bool auto_update = false;
  boost::asio::any_io_executor executor;  // the worker pool: done waiters and connection tasks
  // The route listing; route_connectivity unless a test puts another in.
  std::function<std::optional<Connectivity>()> connectivity = route_connectivity;
  // Blocks the calling thread between attempts to learn the connectivity.
  std::function<void(std::chrono::seconds)> sleep;
};

// One tick; blocks the calling worker until the refresh is over. It only starts (or queues) the
// automatic update.
void periodic_tick(const PeriodicCheck& check);

}  // namespace updater
