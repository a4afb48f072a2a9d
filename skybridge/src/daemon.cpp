/*
 * Runs the daemon's process: one thread accepts clients on two abstract local sockets, another
 * carries out commands, a third takes the exit signals, and the main thread loops over the
 * boot-time download. Accepted descriptors go into the client table of the shared DownloadManager,
 * and bytes on a socket pair wake the command thread to poll the new client too. The manager is
 * initialised before the sockets and threads that use it.
 */
#include "daemon.h"

#include "base/retry_eintr.h"
#include "clients.h"
#include "commands.h"
#include "download.h"
#include "image.h"
#include "log.h"
#include "platform/sockets.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace skybridge {

namespace {

constexpr const char* kCommandServer = "gnss_server";
constexpr const char* kLogServer = "gnss_ptrek";
constexpr char kSelfCommand[] = "new_self_cmd";

// Accepts one client; -1 after logging a failure.
int accept_client(int server_fd, const char* name) {
  const int fd =
      base::retry_eintr([&] { return accept4(server_fd, nullptr, nullptr, SOCK_CLOEXEC); });
  if (fd < 0) {
    loge("accept %s failed (%s)", name, std::strerror(errno));
    // After a failed accept the connection can still be pending and poll returns at once; the
    // pause keeps the listener from spinning.
    sleep_ms(g_timing.failure_pause_ms);
    return -1;
  }
  logd("%s got %d from accept", name, fd);
  return fd;
}

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The exit signals are blocked in every thread and taken here, so that their handling runs in
// an ordinary thread context.
void* signal_thread(void*) {
  const sigset_t set = exit_signals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) on_exit_signal(signal);
  }
  return nullptr;
}

// failure_text is itself the log format and needs one %s for the error, which pthread_create
// returns rather than leaving in errno.
bool start_thread(void* (*body)(void*), void* arg, const char* failure_text) {
  pthread_t thread;
  const int rc = pthread_create(&thread, nullptr, body, arg);
  if (rc != 0) {
    loge(failure_text, std::strerror(rc));
    return false;
  }
  pthread_detach(thread);
  return true;
}

}  // namespace

int socket_init(DownloadManager* manager) {
  manager->server_fd =
      socket_local_server(kCommandServer, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (manager->server_fd < 0) {
    loge("%s: cannot create local socket server", "socket_init");
    return -1;
  }
  manager->ptrek_fd =
      socket_local_server(kLogServer, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (manager->ptrek_fd < 0) {
    loge("%s: cannot create local socket server", "socket_init");
    return -1;
  }
  // The listener writes to end 0 and the command thread polls and reads end 1.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, manager->selfcmd_sv) != 0) {
    loge("%s: cannot create socketpair for self cmd socket", "socket_init");
    return -1;
  }
  return 0;
}

void* client_listen_thread(void* arg) {
  auto* manager = static_cast<DownloadManager*>(arg);
  for (;;) {
    pollfd fds[2] = {{manager->ptrek_fd, POLLIN, 0}, {manager->server_fd, POLLIN, 0}};
    if (base::retry_eintr([&] { return poll(fds, 2, -1); }) < 0) {
      sleep_ms(g_timing.failure_pause_ms);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      const int fd = accept_client(manager->ptrek_fd, kLogServer);
      if (fd < 0) continue;
      store_client_fd(manager, fd, kClientLog);
      // Set after the store, so the first log client takes a slot by the ordinary rules and later
      // ones replace it.
      manager->log_client_present = true;
    } else if (fds[1].revents & POLLIN) {
      // While every client in a full table has a command waiting, new ones wait to be accepted.
      if (!client_table_has_room(manager, kClientCommand)) {
        sleep_ms(g_timing.full_table_pause_ms);
        continue;
      }
      const int fd = accept_client(manager->server_fd, kCommandServer);
      if (fd < 0) continue;
      store_client_fd(manager, fd, kClientCommand);
      // The text is only logged by the reader; what counts is that poll returns and its list is
      // built again. Without it a new client could go unseen until command_wait_ms runs out.
      if (write(manager->selfcmd_sv[0], kSelfCommand, sizeof(kSelfCommand) - 1) < 0) {
        logd("wake command thread failed (%s)", std::strerror(errno));
      }
    }
  }
  return nullptr;
}

int start_threads(DownloadManager* manager) {
  if (!start_thread(client_listen_thread, manager, "start_client_listener: pthread_create (%s)"))
    return -1;
  if (!start_thread(wcn_exception_listen, manager, "start_wcn_exception: pthread_create (%s)"))
    return -1;
  return 0;
}

void on_exit_signal(int signal) {
  logd("sig:%d", signal);
  _exit(0);
}

void boot_loop(const std::atomic<bool>* stop) {
  for (;;) {
    // A failed UART open leaves the status as it was, so the next round tries again; once the
    // attempts are used up it is kStatusFailed and this loop only sleeps. The lock is released
    // before the sleep, so commands can run meanwhile.
    if (download_status == kStatusNotBooted) {
      std::lock_guard lock(g_download_lock);
      choose_boot_image();
      download_gnss_locked();
    }
    sleep_ms(g_timing.boot_retry_ms);
    if (stop != nullptr && *stop) return;
  }
}

int skybridge_main() {
  const sigset_t set = exit_signals();
  // Threads inherit the mask, so this must precede the first pthread_create; otherwise a signal
  // could end the process in another thread before sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  start_thread(signal_thread, nullptr, "signal thread: pthread_create (%s)");

  manager_init();
  // Without its sockets the daemon still goes on to boot the chip, only with no clients.
  if (socket_init(&g_manager) == 0) start_threads(&g_manager);
  download_status = kStatusNotBooted;
  boot_loop(nullptr);
  return 0;
}

}  // namespace skybridge
