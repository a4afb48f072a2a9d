/*
 * Serves binder calls over sockets with a pool of threads that all wait on one epoll instance. An
 * event carries only a descriptor number, which serve() looks up in entries_; handle() then
 * accepts a connection or serves one packet. Each descriptor is armed for a single event and must
 * be rearmed afterwards, so one connection's packets are handled one at a time. mutex_ guards the
 * entry map and the thread counters.
 */
#include "driver.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/endian.h"
#include "binder/IPCThreadState.h"
#include "binder/ProcessState.h"
#include "transport.h"

namespace android::binder_host {

namespace {
// A client that does not take its replies is dropped after this long.
constexpr time_t kReplySendTimeoutSeconds = 5;
}  // namespace

Driver& Driver::instance() { return ProcessState::self()->driver(); }

Driver::Driver() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

status_t Driver::watch(const std::shared_ptr<Entry>& entry) {
  const int fd = entry->fd.get();
  {
    // The entry must be in the map before epoll knows the descriptor, since another thread may
    // receive its first event at once.
    std::lock_guard lock(mutex_);
    entries_[fd] = entry;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    const status_t err = -errno;
    std::lock_guard lock(mutex_);
    entries_.erase(fd);
    return err;
  }
  return NO_ERROR;
}

void Driver::rearm(const Entry& entry) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.fd = entry.fd.get();
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, entry.fd.get(), &ev) != 0) drop(entry.fd.get());
}

void Driver::drop(int fd) {
  // Leaves epoll before the map gives up its reference. A thread in handle() holds its own
  // reference, so the descriptor stays open until that thread is done.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(mutex_);
  entries_.erase(fd);
}

status_t Driver::add_service(base::unique_fd listener, const sp<IBinder>& binder) {
  // A failed epoll_create1 in the constructor surfaces here.
  if (!epoll_.valid()) return NO_INIT;
  return watch(std::make_shared<Entry>(Entry{std::move(listener), binder, true}));
}

unsigned Driver::next_thread_number() {
  std::lock_guard lock(mutex_);
  return ++thread_numbers_;
}

void Driver::spawn_thread() {
  {
    std::lock_guard lock(mutex_);
    if (threads_ >= ProcessState::kMaxThreads) return;
    // Counted before the thread exists, so that concurrent callers cannot pass the limit together
    // or see idle_ at zero and grow again.
    ++threads_;
    ++idle_;
  }
  std::thread([this] {
    ProcessState::self()->giveThreadPoolName();
    serve();
  }).detach();
}

void Driver::join() {
  {
    std::lock_guard lock(mutex_);
    ++threads_;
    ++idle_;
  }
  serve();
}

void Driver::serve() {
  for (;;) {
    epoll_event ev{};
    const int n = epoll_wait(epoll_.get(), &ev, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::shared_ptr<Entry> entry;
    bool grow = false;
    {
      std::lock_guard lock(mutex_);
      --idle_;
      // Grows when the last waiting thread becomes busy: with two idle, the first event leaves one
      // and adds nothing, the second leaves none and starts another if the limit allows.
      grow = idle_ == 0 && threads_ < ProcessState::kMaxThreads;
      auto it = entries_.find(ev.data.fd);
      if (it != entries_.end()) entry = it->second;
    }
    if (grow) spawn_thread();
    if (entry) handle(entry, ev.events);
    std::lock_guard lock(mutex_);
    ++idle_;
  }
  std::lock_guard lock(mutex_);
  --idle_;
  --threads_;
}

void Driver::handle(const std::shared_ptr<Entry>& entry, uint32_t events) {
  if (entry->listener) {
    accept_from(*entry);
    rearm(*entry);
    return;
  }
  if ((events & EPOLLIN) && serve_packet(*entry)) {
    rearm(*entry);
    return;
  }
  drop(entry->fd.get());
}

void Driver::accept_from(const Entry& listener) {
  base::unique_fd conn(accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) return;
  const int on = 1;
  // Makes the kernel attach the sender's credentials to incoming messages.
  setsockopt(conn.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  const timeval limit{kReplySendTimeoutSeconds, 0};
  setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  watch(std::make_shared<Entry>(Entry{std::move(conn), listener.binder, false}));
}

bool Driver::serve_packet(const Entry& connection) {
  const int fd = connection.fd.get();
  std::optional<Packet> packet = receive_packet(fd, false);
  // With nothing to read yet the connection is kept; any other receive failure makes handle() drop
  // it.
  if (!packet) return errno == EAGAIN || errno == EWOULDBLOCK;

  Parcel reply;
  if (packet->refused || packet->bytes.size() < 8) {
    // Too large, descriptors lost, or no header: nothing to hand to the service.
    return send_packet(fd, static_cast<uint32_t>(BAD_VALUE), nullptr, reply);
  }
  // The header is two little-endian words, code then flags; a 20-byte packet leaves 12 bytes of
  // parcel data.
  const uint32_t code = base::load_le32(packet->bytes.data());
  const uint32_t flags = base::load_le32(packet->bytes.data() + 4);
  Parcel data;
  data.setData(packet->bytes.data() + 8, packet->bytes.size() - 8);
  data.adoptFileDescriptors(std::move(packet->fds));

  IPCThreadState* state = IPCThreadState::self();
  // The service sees the client's pid and uid during the call; the previous identity is restored
  // because the thread goes on to serve others.
  const IPCThreadState::Identity before = state->swapCallingIdentity({packet->pid, packet->uid});
  const status_t status = connection.binder->transact(code, data, &reply, flags);
  state->swapCallingIdentity(before);

  // A one-way caller gets no reply, even when the call failed.
  if (flags & IBinder::FLAG_ONEWAY) return true;
  return send_packet(fd, static_cast<uint32_t>(status), nullptr, reply);
}

}  // namespace android::binder_host
