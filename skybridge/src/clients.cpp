#include "clients.h"

#include "base/passed_fds.h"
#include "base/unique_fd.h"
#include "log.h"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace skybridge {

namespace {

// A client may have queued descriptors that nobody reads (log clients are never read): they are
// received and let go, and the connection closed where no thread of the daemon waits for it.
void close_client(int fd) { base::release_connection(base::unique_fd(fd)); }

}  // namespace

void store_client_fd(DownloadManager* manager, int fd, int type) {
  std::lock_guard lock(manager->client_lock);
  ClientSlot* slots = manager->client_fds;
  // A new log client replaces the one already there.
  if (type == kClientLog && manager->log_client_present) {
    for (int i = 0; i < kMaxClients; ++i) {
      if (slots[i].sockfd >= 0 && slots[i].type == kClientLog) {
        close_client(slots[i].sockfd);
        slots[i] = {fd, type};
        return;
      }
    }
  }
  for (int i = 0; i < kMaxClients; ++i) {
    if (slots[i].sockfd == fd) {
      logd("%s: Somethine error happens. restore the same fd:%d", "store_client_fd", fd);
      return;
    }
    if (slots[i].sockfd == -1) {
      slots[i] = {fd, type};
      return;
    }
  }
  // The table is full: the newest client takes the last slot.
  logd("ERRORR::%s: client_fds is FULL", "store_client_fd");
  ClientSlot& last = slots[kMaxClients - 1];
  close_client(last.sockfd);
  last = {fd, type};
}

int send_notify_to_client(DownloadManager* manager, const char* text, int type) {
  if (manager == nullptr || text == nullptr) return -1;
  logd("send_notify_to_client:%s", text);
  const size_t length = std::strlen(text) + 1;
  std::lock_guard lock(manager->client_lock);
  for (int i = 0; i < kMaxClients; ++i) {
    ClientSlot& slot = manager->client_fds[i];
    logd("client_fds[%d].sockfd=%d", i, slot.sockfd);
    if (slot.sockfd < 0 || slot.type != type) continue;
    // Never wait for a client that does not read: its notice is lost and it is closed.
    const ssize_t n = send(slot.sockfd, text, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(length)) {
      loge("reset client_fds[%d]=-1", i);
      close_client(slot.sockfd);
      slot = {-1, 0};
    }
    // A command client is done after its notice, whether it could be written or not.
    if (type == kClientCommand) {
      if (slot.sockfd >= 0) close_client(slot.sockfd);
      slot = {-1, 0};
      loge("close gnss client_fds[%d]=-1", i);
    }
  }
  return 0;
}

void drop_client(DownloadManager* manager, int slot, int fd) {
  std::lock_guard lock(manager->client_lock);
  ClientSlot& s = manager->client_fds[slot];
  if (s.sockfd != fd) return;
  close_client(fd);
  s = {-1, 0};
}

}  // namespace skybridge
