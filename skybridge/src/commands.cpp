#include "commands.h"

#include "base/passed_fds.h"
#include "base/retry_eintr.h"
#include "clients.h"
#include "download.h"
#include "log.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skybridge {

namespace {

constexpr size_t kCommandSize = 128;
constexpr const char* kPathKey = "path=";

// True when a path given with a command names a regular file whose whole name fits a record.
bool path_acceptable(const char* path) {
  struct stat st {};
  if (std::strlen(path) >= kPathSize || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    logd("path %s is not a regular file", path);
    return false;
  }
  return true;
}

// Takes the command's path into the record (when one was given), sets the request flag and runs
// the download, all under one hold of the download lock, so that the boot-time choice cannot
// replace the path in between.
void request_download(bool DownloadManager::*flag, FirmwareImage* image = nullptr,
                      const char* path = nullptr) {
  std::lock_guard lock(g_download_lock);
  if (image != nullptr && path != nullptr) {
    set_image_path(*image, path);
    logd("download path= \"%s\" (size=%d)", image->path, static_cast<int>(image->size));
  }
  g_manager.*flag = true;
  download_gnss_locked();
}

// Waits until the chip runs, then tells the command clients; gives up when the last download
// used up its attempts or no download has run through within the query's time limit.
void answer_status_query(DownloadManager* manager, int slot, int fd) {
  long waited = 0;
  for (;;) {
    const int status = download_status;
    if (status == kStatusRunning) {
      send_notify_to_client(manager, "startgnss-ok", kClientCommand);
      return;
    }
    if (status == kStatusFailed || waited >= g_timing.status_query_limit_ms) {
      logd("gnss_status: chip not running (status %d)", status);
      drop_client(manager, slot, fd);
      return;
    }
    sleep_ms(g_timing.status_poll_ms);
    waited += g_timing.status_poll_ms;
  }
}

// Marks the client whose command runs, so that it is not closed to make room meanwhile.
void set_serving_slot(DownloadManager* manager, int slot) {
  std::lock_guard lock(manager->client_lock);
  manager->serving_slot = slot;
}

}  // namespace

Command parse_command(const char* text) {
  if (std::strcmp(text, "rebootgnss") == 0) return {kCommandReboot, nullptr};
  if (std::strncmp(text, "dumpgnss", 8) == 0) {
    const char* path = std::strstr(text + 8, kPathKey);
    return {kCommandDump, path ? path + std::strlen(kPathKey) : nullptr};
  }
  if (std::strncmp(text, "startgnss", 9) == 0) {
    if (std::strstr(text, "gnss_status") != nullptr) return {kCommandStatus, nullptr};
    const char* path = std::strstr(text + 9, kPathKey);
    return {kCommandStart, path ? path + std::strlen(kPathKey) : nullptr};
  }
  if (std::strcmp(text, "stopgnss") == 0) return {kCommandStop, nullptr};
  return {kCommandNone, nullptr};
}

void run_command(DownloadManager* manager, int slot, int fd, const char* text) {
  const Command command = parse_command(text);
  switch (command.kind) {
    case kCommandReboot:
      request_download(&DownloadManager::flag_reboot);
      break;
    case kCommandDump:
      if (command.path == nullptr || path_acceptable(command.path)) {
        request_download(&DownloadManager::flag_dump, &g_fdl_image, command.path);
      } else {
        drop_client(manager, slot, fd);
      }
      break;
    case kCommandStart:
      if (command.path == nullptr || path_acceptable(command.path)) {
        request_download(&DownloadManager::flag_start, &g_firmware_image, command.path);
      } else {
        drop_client(manager, slot, fd);
      }
      break;
    case kCommandStop:
      request_download(&DownloadManager::flag_stop);
      break;
    case kCommandStatus:
      answer_status_query(manager, slot, fd);
      break;
    case kCommandNone:
      break;
  }
}

void* wcn_exception_listen(void* arg) {
  auto* manager = static_cast<DownloadManager*>(arg);
  const int self_fd = manager->selfcmd_sv[1];
  for (;;) {
    pollfd fds[kMaxClients + 1];
    int slots[kMaxClients + 1];
    nfds_t count = 0;
    fds[count++] = {self_fd, POLLIN, 0};
    {
      std::lock_guard lock(manager->client_lock);
      for (int i = 0; i < kMaxClients; ++i) {
        const ClientSlot& s = manager->client_fds[i];
        if (s.sockfd >= 0 && s.type == kClientCommand) {
          slots[count] = i;
          fds[count++] = {s.sockfd, POLLIN, 0};
        }
      }
    }
    const int ready = base::retry_eintr([&] { return poll(fds, count, g_timing.command_wait_ms); });
    if (ready == 0) continue;
    if (ready < 0) {
      sleep_ms(g_timing.failure_pause_ms);
      continue;
    }
    char buffer[kCommandSize];
    if (fds[0].revents != 0) {
      std::memset(buffer, 0, sizeof(buffer));
      const ssize_t n = read(self_fd, buffer, sizeof(buffer) - 1);
      logd("sockfd get %d %d bytes %s", self_fd, static_cast<int>(n), buffer);
      if (n <= 0) sleep_ms(g_timing.failure_pause_ms);
      continue;
    }
    for (nfds_t k = 1; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      const int fd = fds[k].fd;
      // Commands carry no descriptors: what a client passes beside a command is let go once the
      // client lock is released, never closed on this thread, and the text is read as ever.
      base::ReceivedMessage got;
      {
        // An earlier command of this pass may have closed the client (notices close every
        // command client), and the listener closes a client when the table is full: read only
        // while the slot is known to hold this command client, so a closed and reused descriptor
        // is never read.
        std::lock_guard lock(manager->client_lock);
        const ClientSlot& slot = manager->client_fds[slots[k]];
        if (slot.sockfd != fd || slot.type != kClientCommand) continue;
        std::memset(buffer, 0, sizeof(buffer));
        got = base::receive_message(fd, buffer, sizeof(buffer) - 1, MSG_DONTWAIT);
      }
      got.fds.clear();
      const ssize_t n = got.size;
      if (n < 0 && (got.error == EAGAIN || got.error == EINTR)) continue;
      // A message whose descriptors find no room in the table stays queued: the client is
      // dropped rather than looked at again, and its release lets that message go.
      if (n < 0 && got.error == EMFILE) {
        loge("client_fds[%d]: no room for the descriptors it passes, dropped", slots[k]);
      }
      if (n <= 0) {
        drop_client(manager, slots[k], fd);
        continue;
      }
      logd("sockfd get %d %d bytes %s", fd, static_cast<int>(n), buffer);
      set_serving_slot(manager, slots[k]);
      run_command(manager, slots[k], fd, buffer);
      set_serving_slot(manager, -1);
    }
  }
  return nullptr;
}

}  // namespace skybridge
