/*
 * Starts the daemon step by step and then runs it on a pool of threads that share one io_context.
 * daemon_main prepares logging, configuration, directories, driver and socket in that order, since
 * later steps use what earlier ones set up, and a failed load, download directory, driver or
 * socket ends the program early. run_daemon_future ties the accept loop and the interval timer
 * together in a TopTask, whose failure stops both. The failure flag outlives that task and decides
 * the exit status.
 */
#include "daemon.h"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "ignored_signals.h"
#include "log.h"
#include "update_driver.h"
#include "utils.h"

namespace updater {

namespace {

constexpr std::string_view target = "updater_daemon";

namespace fs = std::filesystem;

std::string io_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

bool ensure_directory(const fs::path& path, std::error_code& error) {
  if (fs::is_directory(path)) return true;
  fs::create_directories(path, error);
  return !error;
}

// Waits for the next due time of the interval timer; the due times advance by whole periods,
// so ticks missed while a check ran follow at once.
struct TopTask : std::enable_shared_from_this<TopTask> {
  // The timer takes the acceptor's executor, so its handlers and the accept loop's completions
  // share one strand and ended needs no lock.
  TopTask(Acceptor& listener, std::chrono::seconds every, PeriodicCheck tick_check)
      : acceptor(listener),
        timer(listener.get_executor()),
        period(every),
        check(std::move(tick_check)) {}

  void arm(std::chrono::steady_clock::time_point due) {
    timer.expires_at(due);
    // The handler holds a shared pointer to the task, so a pending wait keeps it alive; the task
    // must therefore be owned by a shared_ptr before arm is called.
    timer.async_wait([self = shared_from_this(), due](const boost::system::error_code& error) {
      // An aborted wait after end() is the normal stop, not a failure.
      if (error == boost::asio::error::operation_aborted && self->ended) return;
      if (error) {
        log(Level::Error, target, "Interval timer failed: ", error.message());
        self->fail();
        return;
      }
      periodic_tick(self->check);
      // Checked again because cancel cannot recall a handler that is already queued, and that one
      // arrives without an error. The next due time counts from due, not from now: with a period
      // of 60, a tick due at 100 that finishes at 230 is followed at once by those due at 160 and
      // 220, then by one at 280.
      if (!self->ended) self->arm(due + self->period);
    });
  }

  void fail() {
    *failed = true;
    end();
  }

  void end() {
    // Closing the acceptor can make the accept loop fail and call fail() again; the second call
    // stops here.
    if (ended) return;
    ended = true;
    boost::system::error_code ignored;
    timer.cancel();
    acceptor.close(ignored);
  }

  Acceptor& acceptor;
  boost::asio::steady_timer timer;
  std::chrono::seconds period;
  PeriodicCheck check;
  bool ended = false;
  // Shared on its own so that the caller can read the result after the task is gone.
  std::shared_ptr<bool> failed = std::make_shared<bool>(false);
};

unsigned worker_count() {
  // sysconf gives -1 when the count is unknown; one worker is used then.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace

void seed_installed_tree(const Configuration& config) {
  std::error_code error;
  const auto fail = [&] {
    log(Level::Error, target, "Failed to initialize updater: ", io_error_text(error));
  };

  // Opened before anything is created, so an unreadable factory folder leaves running_path
  // untouched.
  fs::directory_iterator factory(config.factory_path, error);
  if (error) return fail();
  const fs::path running(config.running_path);
  const fs::path installed = running / "installed";
  if (!ensure_directory(running, error) || !ensure_directory(installed, error) ||
      !ensure_directory(running / "available", error)) {
    return fail();
  }
  fs::directory_iterator existing(installed, error);
  if (error) return fail();
  // A single entry in "installed" is enough to leave the tree as it is.
  if (existing != fs::directory_iterator()) return;

  unsigned copied = 0;
  // increment turns the iterator into the end iterator on failure, so the loop just stops; the
  // check after it tells that from a normal end.
  for (; factory != fs::directory_iterator(); factory.increment(error)) {
    const fs::path source = factory->path();
    // Subfolders are not descended into: one in the factory folder ends the copying with an error.
    if (fs::is_directory(source))
      error = std::make_error_code(std::errc::is_a_directory);
    else
      fs::copy_file(source, installed / source.filename(), fs::copy_options::overwrite_existing,
                    error);
    if (error) return fail();
    ++copied;
  }
  if (error) return fail();
  if (copied > 0)
    log(Level::Info, target, "Initialized updater with ", copied, " system packages.");
}

bool prepare_download_directory() {
  std::error_code error;
  fs::remove_all(download_dir(), error);
  // A failed removal is let pass; only the creation below decides the result.
  error.clear();
  fs::create_directories(download_dir(), error);
  if (error || !fs::is_directory(download_dir())) {
    log(Level::Error, target, "Failed to create temporary storage space.");
    return false;
  }
  return true;
}

std::shared_ptr<const bool> run_daemon_future(Acceptor& acceptor,
                                              const std::shared_ptr<DispatchState>& dispatch,
                                              std::chrono::seconds period, PeriodicCheck check,
                                              std::shared_ptr<ConnectionRegistry> registry) {
  // check is moved into the task here, so the executor below has to be read from top->check.
  auto top = std::make_shared<TopTask>(acceptor, period, std::move(check));
  serve_clients(
      acceptor, top->check.executor, dispatch, [top] { top->fail(); }, std::move(registry));
  top->arm(std::chrono::steady_clock::now() + period);
  return top->failed;
}

int daemon_main(int argc, char** argv) {
  for (const int ignored : kIgnoredSignals) std::signal(ignored, SIG_IGN);
  // Logging is needed before the configuration is read, so that a failed load can be reported; it
  // is set up again once the load has succeeded.
  init_logging(false);
  if (argc < 2) {
    log(Level::Error, target, "Usage: updater path/to/config.toml");
    return 0;
  }
  const std::string config_path = argv[1];
  const std::optional<Configuration> config = load_configuration(config_path);
  if (!config) {
    log(Level::Error, target, "Failed to load config file from ", config_path);
    return 0;
  }
  init_logging(true);
  seed_installed_tree(*config);
  log(Level::Info, target, "Starting updater ", version_text);
  if (!prepare_download_directory()) return 0;
  log(Level::Info, target, "Available disk space: ", available_disk_space(), " bytes at ",
      kDownloadDir, ".");

  const DriverHandle driver = create_update_driver(*config);
  if (!driver) {
    log(Level::Error, target, "Unable to start update driver, shutting down.");
    return 0;
  }

  const unsigned workers = worker_count();
  boost::asio::io_context io(static_cast<int>(workers));
  Acceptor acceptor(boost::asio::make_strand(io));
  if (!bind_client_socket(config->socket_path, acceptor)) return 0;
  auto dispatch = std::make_shared<DispatchState>(driver);

  PeriodicCheck check;
  check.driver = driver;
  check.reconnect_interval = config->reconnect_interval;
  check.auto_update = config->auto_update;
  check.executor = io.get_executor();
  const auto registry =
      std::make_shared<ConnectionRegistry>(connection_bound(config->max_connections));
  log(Level::Debug, target, "Serving at most ", registry->bound(), " connections");
  // The accept loop and the timer must be started before run() is called, because run() returns at
  // once when the io_context has no work.
  const std::shared_ptr<const bool> failed = run_daemon_future(
      acceptor, dispatch, std::chrono::seconds(config->update_interval), std::move(check),
      registry);

  std::vector<std::thread> pool;
  // Counts from 1 because this thread is a worker too: with 4 processors, 3 threads are started
  // and the main thread is the fourth.
  for (unsigned i = 1; i < workers; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  // After the joins no handler is running, so the plain bool behind failed can be read below
  // without a lock.
  for (std::thread& thread : pool) thread.join();

  // The current client's sender refers back to the dispatch state.
  std::lock_guard lock(driver->lock);
  driver->driver.client.reset();
  return *failed ? 1 : 0;
}

}  // namespace updater
