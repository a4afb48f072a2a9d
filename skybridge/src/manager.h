// The process-wide state of the daemon: the download manager record with its client table and
// request flags, the two firmware image records, the mode text, the status word, the download
// lock and the time budgets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace skybridge {

inline constexpr int kMaxClients = 10;
inline constexpr int kClientLog = 1;
inline constexpr int kClientCommand = 3;
inline constexpr int kPathSize = 128;
inline constexpr int kModeSize = 92;

struct ClientSlot {
  int32_t sockfd;  // -1 = free
  int32_t type;    // kClientLog or kClientCommand
};

struct DownloadManager {
  std::mutex client_lock;  // guards client_fds
  ClientSlot client_fds[kMaxClients];
  uint64_t client_arrival[kMaxClients];  // when each slot's client came (a count of clients)
  uint64_t clients_arrived;
  std::chrono::steady_clock::time_point client_since[kMaxClients];  // when each slot's client came
  int serving_slot;  // the slot whose command the command thread carries out, or -1
  int selfcmd_sv[2];  // the listener writes [0], the command thread reads [1]
  int server_fd;      // "gnss_server", command clients
  int ptrek_fd;       // "gnss_ptrek", log clients
  bool log_client_present;
  // Requests, set by the command thread and cleared by the download, both under the download
  // lock.
  bool flag_reboot;
  bool flag_start;
  bool flag_stop;
  bool flag_dump;
};

struct FirmwareImage {
  char path[kPathSize];
  uint32_t size;
  uint32_t load_addr;
  uint32_t exec_addr;
};

// Status word values.
inline constexpr int kStatusNotBooted = 1;
inline constexpr int kStatusRunning = 2;
inline constexpr int kStatusFailed = 3;

// Time budgets and intervals in milliseconds. The program runs with these defaults; tests
// shorten them.
struct Timing {
  int write_budget_ms = 90;
  int ack_budget_ms = 1500;
  int handshake_ms = 199;
  int version_ms = 3000;
  int handshake_poll_ms = 5;       // how long one handshake pass waits for the first byte
  int speed_settle_ms = 1000;      // pause between the speed message and the new line speed
  long boot_retry_ms = 1000L * 1000;
  int command_wait_ms = 3000;
  int status_poll_ms = 300;
  int status_query_limit_ms =
      60 * 1000;  // how long a status query waits while no download ran through
  int failure_pause_ms = 1000;            // pause after a failed poll or accept
  int full_table_pause_ms = 20;           // pause before the next look when no client can go
  int fresh_client_ms = 50;  // a silent command client this new is not closed to make room
};

extern DownloadManager g_manager;
extern FirmwareImage g_fdl_image;       // loader (dump mode)
extern FirmwareImage g_firmware_image;  // firmware
extern char g_tq9_mode[kModeSize];
extern std::atomic<int> download_status;
extern std::mutex g_download_lock;
extern Timing g_timing;

// Zeroes the manager, frees every client slot and sets both image records to their start
// values (the fixed paths mapped below the handset root).
void manager_init();

// Copies text into a record's path buffer; false (and nothing changed) when it does not fit.
bool set_image_path(FirmwareImage& image, const char* path);

void sleep_ms(long ms);

}  // namespace skybridge
