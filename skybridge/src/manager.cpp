/*
 * Holds the daemon's shared state and puts it into its starting condition. manager_init marks
 * descriptors and client slots as unused and fills both image records, whose firmware path may be
 * replaced later through set_image_path. It leaves the status word and the time budgets at their
 * static initial values.
 */
#include "manager.h"

#include "base/retry_eintr.h"
#include "platform/handset_root.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace skybridge {

DownloadManager g_manager;
FirmwareImage g_fdl_image;
FirmwareImage g_firmware_image;
char g_tq9_mode[kModeSize];
std::atomic<int> download_status{kStatusNotBooted};
std::mutex g_download_lock;
Timing g_timing;

namespace {

constexpr uint32_t kLoadAddress = 0x00200120;
constexpr uint32_t kFdlSize = 5120;
constexpr uint32_t kFirmwareSize = 358400;

void init_image(FirmwareImage& image, const char* device_path, uint32_t size) {
  std::memset(&image, 0, sizeof(image));
  // The record is zeroed first, so a path that does not fit leaves an empty one.
  set_image_path(image, platform::handset_path(device_path).c_str());
  image.size = size;
  image.load_addr = kLoadAddress;
  image.exec_addr = 0;
}

}  // namespace

void manager_init() {
  {
    std::lock_guard lock(g_manager.client_lock);
    // A free slot is marked by -1 because 0 is a valid descriptor.
    for (ClientSlot& slot : g_manager.client_fds) slot = {-1, 0};
    for (uint64_t& arrival : g_manager.client_arrival) arrival = 0;
    for (auto& since : g_manager.client_since) since = {};
    g_manager.clients_arrived = 0;
    g_manager.serving_slot = -1;
  }
  g_manager.selfcmd_sv[0] = g_manager.selfcmd_sv[1] = -1;
  g_manager.server_fd = g_manager.ptrek_fd = -1;
  g_manager.log_client_present = false;
  g_manager.flag_reboot = g_manager.flag_start = g_manager.flag_stop = g_manager.flag_dump = false;
  init_image(g_fdl_image, "/vendor/etc/gnssfdl.bin", kFdlSize);
  init_image(g_firmware_image, "/vendor/etc/gnssmodem.bin", kFirmwareSize);
  std::memset(g_tq9_mode, 0, sizeof(g_tq9_mode));
}

bool set_image_path(FirmwareImage& image, const char* path) {
  const size_t len = std::strlen(path);
  // The terminator needs a byte too, so at most 127 characters fit in the 128-byte buffer.
  if (len >= sizeof(image.path)) return false;
  std::memcpy(image.path, path, len + 1);
  return true;
}

void sleep_ms(long ms) {
  if (ms <= 0) return;
  // For 1500 ms this gives 1 second and 500000000 nanoseconds, keeping the nanosecond part below
  // one second as nanosleep demands.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  base::retry_eintr([&] { return nanosleep(&ts, &ts); });  // on with what is left after a signal
}

}  // namespace skybridge
