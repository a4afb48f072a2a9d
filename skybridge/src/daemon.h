// The daemon around the downloads: the two local servers and their threads, the signals, and
// the boot-time image choice and download with its retry.
#pragma once

#include "manager.h"

#include <atomic>

namespace skybridge {

// Creates "gnss_server", "gnss_ptrek" and the socket pair of the command thread; 0 or -1.
int socket_init(DownloadManager* manager);

// The listener thread: accepts the clients of both servers.
void* client_listen_thread(void* manager);

// Starts the listener thread, then the command thread; 0 or -1.
int start_threads(DownloadManager* manager);

// SIGINT and SIGTERM: logs the signal and ends the process with status 0.
[[noreturn]] void on_exit_signal(int signal);

// Runs the boot-time image choice and download while no download has run through, then waits
// the retry interval; returns only when stop is given and set.
void boot_loop(const std::atomic<bool>* stop);

// The whole program; never returns on its own.
int skybridge_main();

}  // namespace skybridge
