#include "clients.h"

#include "base/passed_fds.h"
#include "base/unique_fd.h"
#include "log.h"

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace skybridge {

namespace {

// A client may have queued descriptors that nobody reads (log clients are never read): they are
// received and let go, and the connection closed where no thread of the daemon waits for it.
void close_client(int fd) { base::release_connection(base::unique_fd(fd)); }

// The command client that makes room for a new one (the caller holds the client lock): one that
// hung up with nothing left to read, else the one there longest that has no command waiting to
// be read and came long enough ago for its command to have arrived; never the one whose command
// is being carried out. -1 when there is none.
int slot_making_room(const DownloadManager* manager) {
  const auto fresh_since =
      std::chrono::steady_clock::now() - std::chrono::milliseconds(g_timing.fresh_client_ms);
  int chosen = -1;
  for (int i = 0; i < kMaxClients; ++i) {
    const ClientSlot& slot = manager->client_fds[i];
    if (slot.sockfd < 0 || slot.type != kClientCommand || i == manager->serving_slot) continue;
    int queued = 0;
    if (ioctl(slot.sockfd, FIONREAD, &queued) == 0 && queued > 0) continue;
    pollfd p{slot.sockfd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return i;
    if (manager->client_since[i] > fresh_since) continue;  // its command may be on its way
    if (chosen < 0 || manager->client_arrival[i] < manager->client_arrival[chosen]) chosen = i;
  }
  return chosen;
}

void put_client(DownloadManager* manager, int slot, int fd, int type) {
  manager->client_fds[slot] = {fd, type};
  manager->client_arrival[slot] = ++manager->clients_arrived;
  manager->client_since[slot] = std::chrono::steady_clock::now();
}

}  // namespace

bool client_table_has_room(DownloadManager* manager, int type) {
  std::lock_guard lock(manager->client_lock);
  if (type == kClientLog && manager->log_client_present) return true;
  for (const ClientSlot& slot : manager->client_fds) {
    if (slot.sockfd == -1) return true;
  }
  return slot_making_room(manager) >= 0;
}

void store_client_fd(DownloadManager* manager, int fd, int type) {
  std::lock_guard lock(manager->client_lock);
  ClientSlot* slots = manager->client_fds;
  // A new log client replaces the one already there.
  if (type == kClientLog && manager->log_client_present) {
    for (int i = 0; i < kMaxClients; ++i) {
      if (slots[i].sockfd >= 0 && slots[i].type == kClientLog) {
        close_client(slots[i].sockfd);
        put_client(manager, i, fd, type);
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
      put_client(manager, i, fd, type);
      return;
    }
  }
  // The table is full: a command client makes room (see slot_making_room), so that clients that
  // connect and stay silent, or come and go, never push out one whose command has arrived. With
  // none to go, the new client is closed at once (the listener takes none while that holds).
  logd("ERRORR::%s: client_fds is FULL", "store_client_fd");
  const int room = slot_making_room(manager);
  if (room < 0) {
    close_client(fd);
    return;
  }
  close_client(slots[room].sockfd);
  put_client(manager, room, fd, type);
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
