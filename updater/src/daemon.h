// The updater program: start-up (logging, configuration, the installed tree, the download
// directory, the update driver, the client socket, the interval timer) and the top task that
// serves clients and runs the periodic check until nothing is left to run.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string_view>

#include "calls_periodic.h"
#include "client_listener.h"
#include "config.h"

namespace updater {

// Logged in the start-up banner.
inline constexpr std::string_view version_text = "1.0.3\n";

// The whole program: status 0, but 1 when serving ended because accepting or the interval
// timer failed for good.
int daemon_main(int argc, char** argv);

// Copies the factory descriptions into an empty installed tree (running_path/installed),
// creating running_path, "installed" and "available" as needed; failures are logged.
void seed_installed_tree(const Configuration& config);

// Empties the download directory; false when it cannot be created again (logged).
bool prepare_download_directory();

// The top task: accepts connections on the listener and runs the periodic check on every tick
// of a timer whose first tick falls one period from now; when either ends, the other is dropped.
// The acceptor's executor must be a strand: a tick holds up the accept loop while it runs. The
// connections are served on check.executor, the worker pool, held by registry. Gives the flag
// that tells, once the top task has ended, whether it ended in failure.
std::shared_ptr<const bool> run_daemon_future(Acceptor& acceptor,
                                              const std::shared_ptr<DispatchState>& dispatch,
                                              std::chrono::seconds period, PeriodicCheck check,
                                              std::shared_ptr<ConnectionRegistry> registry);

}  // namespace updater
