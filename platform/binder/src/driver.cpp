#include "driver.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "base/retry_eintr.h"
#include "binder/IPCThreadState.h"
#include "binder/ProcessState.h"
#include "transport.h"

namespace android::binder_host {

namespace {

bool out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The process's descriptor limit; SIZE_MAX when there is none.
size_t descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}

// The most connections held now: kMaxConnections, and never more than half the process's
// descriptor limit, which leaves room for the descriptors transactions carry.
size_t connection_bound() {
  return std::clamp<size_t>(descriptor_limit() / 2, 1, kMaxConnections);
}

// The room for the descriptors that packets carry, those being received and those that
// transactions in progress hold: the descriptor limit less the process's own, those waiting
// for the background close and what it holds, the connections and one more being accepted.
size_t receive_room() {
  const size_t limit = descriptor_limit();
  const size_t reserved =
      kOwnDescriptors + base::kMaxReleasing + kReleaseHold + connection_bound() + 1;
  return limit > reserved ? limit - reserved : 0;
}

// Whether the next packet waiting on the connection carries descriptors: a look with room for
// its credentials only, so that none is installed (any that were are duplicates of those still
// queued, and closed as such).
bool carries_descriptors(int fd) {
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
  char byte;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (base::retry_eintr([&] {
        return recvmsg(fd, &msg, MSG_PEEK | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      }) < 0) {
    return false;
  }
  bool carries = (msg.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    carries = true;
    for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
      int copy;
      std::memcpy(&copy, CMSG_DATA(c) + i * sizeof(int), sizeof copy);
      close(copy);
    }
  }
  return carries;
}

// The most connections one user may hold of `bound`: the rest stays for the others.
size_t user_share(size_t bound) { return std::max<size_t>(1, bound * 3 / 4); }

uid_t peer_uid(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return static_cast<uid_t>(-1);
  return cred.uid;
}

// Whether a request has arrived on the connection, from a peer still there to take its answer.
bool has_request(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0 &&
         (p.revents & (POLLHUP | POLLERR)) == 0;
}

base::unique_fd sweep_timer() {
  base::unique_fd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  const auto period = std::chrono::duration_cast<std::chrono::seconds>(kSweepPeriod).count();
  itimerspec timing{};
  timing.it_interval.tv_sec = timing.it_value.tv_sec = static_cast<time_t>(period);
  if (timer.valid() && timerfd_settime(timer.get(), 0, &timing, nullptr) != 0) timer.reset();
  return timer;
}

}  // namespace

Driver& Driver::instance() { return ProcessState::self()->driver(); }

Driver::Driver() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  base::unique_fd timer = sweep_timer();
  if (epoll_.valid() && timer.valid()) {
    watch(std::make_shared<Entry>(Entry{base::passed_fd(timer.release()), nullptr, Kind::timer}));
  }
}

status_t Driver::watch(const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lock(mutex_);
    entry->id = next_id_++;
    entries_[entry->id] = entry;
  }
  if (!arm(*entry, EPOLL_CTL_ADD)) {
    const status_t err = -errno;
    drop(*entry);
    return err;
  }
  return NO_ERROR;
}

bool Driver::arm(const Entry& entry, int op, uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = entry.id;
  return epoll_ctl(epoll_.get(), op, entry.fd.get(), &ev) == 0;
}

void Driver::rearm(const Entry& entry) {
  if (!arm(entry, EPOLL_CTL_MOD)) drop(entry);
}

void Driver::close_taken(const Entry& connection) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.fd.get(), nullptr);
  shutdown(connection.fd.get(), SHUT_RDWR);
}

void Driver::drop(const Entry& entry) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, entry.fd.get(), nullptr);
  std::lock_guard lock(mutex_);
  entries_.erase(entry.id);
}

status_t Driver::add_service(base::unique_fd listener, const sp<IBinder>& binder) {
  if (!epoll_.valid()) return NO_INIT;
  return watch(
      std::make_shared<Entry>(Entry{base::passed_fd(listener.release()), binder, Kind::listener}));
}

unsigned Driver::next_thread_number() {
  std::lock_guard lock(mutex_);
  return ++thread_numbers_;
}

void Driver::spawn_thread() {
  {
    std::lock_guard lock(mutex_);
    if (threads_ >= ProcessState::kMaxThreads) return;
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
    const int n = base::retry_eintr([&] { return epoll_wait(epoll_.get(), &ev, 1, -1); });
    if (n <= 0) break;
    std::shared_ptr<Entry> entry;
    bool grow = false;
    {
      std::lock_guard lock(mutex_);
      --idle_;
      grow = idle_ == 0 && threads_ < ProcessState::kMaxThreads;
      // An entry dropped meanwhile (closed as idle, say) is not found: its event is stale.
      auto it = entries_.find(ev.data.u64);
      if (it != entries_.end() &&
          (it->second->kind != Kind::connection || may_serve(*it->second))) {
        entry = it->second;
        entry->busy = true;
      }
    }
    if (grow) spawn_thread();
    if (entry) handle(entry);
    std::lock_guard lock(mutex_);
    ++idle_;
  }
  std::lock_guard lock(mutex_);
  --idle_;
  --threads_;
}

void Driver::handle(const std::shared_ptr<Entry>& entry) {
  switch (entry->kind) {
    case Kind::timer: {
      uint64_t ticks = 0;
      [[maybe_unused]] const ssize_t n = read(entry->fd.get(), &ticks, sizeof ticks);
      sweep();
      rearm(*entry);
      return;
    }
    case Kind::listener:
      if (accept_from(*entry)) rearm(*entry);
      return;
    case Kind::connection:
      // A hang-up or an error is found by the packet's read, which hands the turn on.
      serve_connection(entry);
      return;
  }
}

Driver::Next Driver::next_after(Served served) {
  switch (served) {
    case Served::served:
      return Next::rearm;
    case Served::short_of_room:
      return Next::wait_for_room;
    case Served::out_of_table:
      return Next::wait_for_table;
    case Served::reply_waits:
      return Next::wait_for_client;
    case Served::ended:
      break;
  }
  return Next::drop;
}

void Driver::serve_connection(const std::shared_ptr<Entry>& connection) {
  if (connection->unsent_reply) {
    // The client's queue had no room for the reply: it goes first, then the packets.
    const Served sent = send_reply(*connection, connection->unsent_status,
                                   std::move(connection->unsent_reply));
    if (sent != Served::served) {
      done_serving(connection, next_after(sent));
      return;
    }
  }
  for (;;) {
    if (const Served served = serve_packet(*connection); served != Served::served) {
      done_serving(connection, next_after(served));
      return;
    }
    bool stay = false;
    {
      std::lock_guard lock(mutex_);
      connection->active = Clock::now();
      connection->waiting_since = {};
      // Another pool thread waits in the epoll set for the other sockets. A connection of the
      // same user waiting for its turn gets it now.
      stay = idle_ > 0 && !has_deferred(connection->uid);
    }
    if (stay) {
      // A caller's next transaction most often follows at once: waiting for it here spares
      // the epoll round and the wake of another pool thread.
      pollfd p{connection->fd.get(), POLLIN, 0};
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kStayLimit);
      if (poll(&p, 1, static_cast<int>(wait.count())) == 1) continue;
    }
    done_serving(connection, Next::rearm);
    return;
  }
}

bool Driver::room_for_receive() const {
  // One receive goes while nothing else is received or held, even when the limit is too low to
  // keep the room.
  if (receiving_ == 0 && held_ == 0) return true;
  return held_ + (receiving_ + 1) * base::kMaxPassedPerMessage <= receive_room();
}

bool Driver::begin_receive(int fd, bool* reserved) {
  {
    std::lock_guard lock(mutex_);
    *reserved = room_for_receive();
    if (*reserved) {
      ++receiving_;
      return true;
    }
  }
  return !carries_descriptors(fd);
}

void Driver::end_receive(bool reserved, size_t kept) {
  {
    std::lock_guard lock(mutex_);
    if (reserved) --receiving_;
    held_ += kept;
  }
  if (reserved) wake_one_short_of_room();
}

void Driver::release_held(size_t count) {
  if (count == 0) return;
  {
    std::lock_guard lock(mutex_);
    held_ -= count;
  }
  wake_one_short_of_room();
}

void Driver::wake_one_short_of_room() {
  std::shared_ptr<Entry> next;
  {
    std::lock_guard lock(mutex_);
    if (short_of_room_ == 0 || !room_for_receive()) return;
    for (const auto& [id, e] : entries_) {
      if (e->short_of_room && (!next || e->waiting_since < next->waiting_since)) next = e;
    }
    if (!next) return;
    next->short_of_room = false;
    --short_of_room_;
  }
  rearm(*next);
}

bool Driver::may_serve(Entry& connection) {
  if (connection.granted) {
    connection.granted = false;
    return true;
  }
  const auto serving = std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) {
    return e.second->kind == Kind::connection && (e.second->busy || e.second->granted) &&
           e.second->uid == connection.uid;
  });
  connection.deferred = static_cast<size_t>(serving) >= kBusyPerUser;
  return !connection.deferred;
}

bool Driver::has_deferred(uid_t uid) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) {
    return e.second->kind == Kind::connection && e.second->deferred && e.second->uid == uid;
  });
}

void Driver::done_serving(const std::shared_ptr<Entry>& connection, Next then) {
  std::shared_ptr<Entry> next;
  uint32_t next_events = EPOLLIN;
  {
    std::lock_guard lock(mutex_);
    connection->busy = false;
    // Room made since the packet was looked at is taken at once.
    if (then == Next::wait_for_room && room_for_receive()) then = Next::rearm;
    if (then == Next::wait_for_room || then == Next::wait_for_table) {
      // The longest waiting keeps its place when it has to wait again.
      if (connection->waiting_since == Clock::time_point{}) {
        connection->waiting_since = Clock::now();
      }
      if (then == Next::wait_for_room) {
        connection->short_of_room = true;
        ++short_of_room_;
      } else {
        connection->out_of_table = true;
      }
    }
    for (const auto& [id, e] : entries_) {
      if (e->kind == Kind::connection && e->deferred && e->uid == connection->uid &&
          (!next || e->active < next->active)) {
        next = e;
      }
    }
    if (next) {
      // The turn passes to it: no other connection of the user takes it meanwhile.
      next->deferred = false;
      next->granted = true;
      if (next->unsent) next_events = EPOLLOUT;
    }
  }
  if (then == Next::rearm) {
    rearm(*connection);
  } else if (then == Next::wait_for_client) {
    // Not read until the reply has gone: armed for the room in the client's queue.
    if (!arm(*connection, EPOLL_CTL_MOD, EPOLLOUT)) drop(*connection);
  } else if (then == Next::drop) {
    drop(*connection);
  }
  if (next && !arm(*next, EPOLL_CTL_MOD, next_events)) drop(*next);
}

std::shared_ptr<Driver::Entry> Driver::take_idlest_of(uid_t uid) {
  auto idlest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& e = *it->second;
    if (e.kind == Kind::connection && e.uid == uid && !e.busy && !parked(e) &&
        (idlest == entries_.end() || e.active < idlest->second->active) &&
        !has_request(e.fd.get())) {
      idlest = it;
    }
  }
  if (idlest == entries_.end()) return nullptr;
  std::shared_ptr<Entry> taken = std::move(idlest->second);
  entries_.erase(idlest);
  return taken;
}

std::shared_ptr<Driver::Entry> Driver::take_from_largest(std::optional<uid_t> newcomer) {
  std::unordered_map<uid_t, size_t> held;
  for (const auto& [id, e] : entries_) {
    if (e->kind == Kind::connection) ++held[e->uid];
  }
  const size_t own = newcomer ? held[*newcomer] : 0;
  std::vector<std::pair<size_t, uid_t>> largest_first;
  for (const auto& [uid, count] : held) {
    // A user gives room to a newcomer holding fewer connections than it, or to itself.
    if (!newcomer || count > own || uid == *newcomer) largest_first.emplace_back(count, uid);
  }
  std::sort(largest_first.rbegin(), largest_first.rend());
  for (const auto& [count, uid] : largest_first) {
    if (std::shared_ptr<Entry> taken = take_idlest_of(uid)) return taken;
  }
  return nullptr;
}

bool Driver::make_room(uid_t uid, std::shared_ptr<Entry>* room) {
  size_t held = 0, own = 0;
  for (const auto& [id, e] : entries_) {
    if (e->kind != Kind::connection) continue;
    ++held;
    if (e->uid == uid) ++own;
  }
  const size_t bound = connection_bound();
  if (own >= user_share(bound)) {
    *room = take_idlest_of(uid);
    return *room != nullptr;
  }
  if (held < bound) return true;
  *room = take_from_largest(uid);
  return *room != nullptr;
}

void Driver::sweep() {
  std::vector<std::shared_ptr<Entry>> idle, paused, retried;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = *it->second;
      if (e.kind == Kind::connection && e.out_of_table) {
        // The table lacked room for its packet: it is looked at again, and closed after the
        // idle limit of that.
        e.out_of_table = false;
        if (now - e.waiting_since >= kIdleLimit) {
          idle.push_back(std::move(it->second));
          it = entries_.erase(it);
          continue;
        }
        retried.push_back(it->second);
      } else if (e.kind == Kind::connection && !e.busy && e.unsent &&
                 now - e.unsent_since >= kReplyLimit) {
        // Its client has not taken the reply in time.
        idle.push_back(std::move(it->second));
        it = entries_.erase(it);
        continue;
      } else if (e.kind == Kind::connection && !e.busy && !parked(e) &&
                 now - e.active >= kIdleLimit && !has_request(e.fd.get())) {
        idle.push_back(std::move(it->second));
        it = entries_.erase(it);
        continue;
      }
      if (e.kind == Kind::listener && e.paused) {
        e.paused = false;
        paused.push_back(it->second);
      }
      ++it;
    }
  }
  for (const auto& e : idle) close_taken(*e);
  for (const auto& e : paused) rearm(*e);
  for (const auto& e : retried) rearm(*e);
  wake_one_short_of_room();
}

bool Driver::accept_from(Entry& listener) {
  // A new connection's queue may hold packets already: it is let go like the others.
  base::passed_fd conn(accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid() && out_of_descriptors(errno)) {
    // Out of descriptors: a connection makes room as for a new one, or the listener waits.
    std::shared_ptr<Entry> room;
    {
      std::lock_guard lock(mutex_);
      room = take_from_largest(std::nullopt);
    }
    if (room) {
      close_taken(*room);
      room.reset();
      conn = base::passed_fd(accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    if (!conn.valid() && out_of_descriptors(errno)) {
      std::lock_guard lock(mutex_);
      listener.paused = true;
      return false;
    }
  }
  if (!conn.valid()) return true;
  const uid_t uid = peer_uid(conn.get());
  std::shared_ptr<Entry> room;
  {
    std::lock_guard lock(mutex_);
    if (!make_room(uid, &room)) return true;  // none can make room: the new one is closed
  }
  if (room) close_taken(*room);
  const int on = 1;
  setsockopt(conn.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  auto entry = std::make_shared<Entry>(Entry{std::move(conn), listener.binder, Kind::connection});
  entry->uid = uid;
  watch(entry);
  return true;
}

Driver::Served Driver::serve_packet(Entry& connection) {
  const int fd = connection.fd.get();
  bool reserved = false;
  if (!begin_receive(fd, &reserved)) return Served::short_of_room;
  std::optional<Packet> packet = receive_packet(fd, false);
  const int error = errno;
  const size_t held = packet ? packet->fds.size() : 0;
  end_receive(reserved, held);
  if (!packet) {
    if (error == EAGAIN || error == EWOULDBLOCK) return Served::served;
    // The table lacked room for what the packet carries: it stays queued.
    if (error == EMFILE || error == ENFILE) return Served::out_of_table;
    return Served::ended;
  }

  auto reply = std::make_unique<Parcel>();
  status_t status = BAD_VALUE;
  uint32_t flags = 0;
  {
    std::vector<base::passed_fd> fds = std::move(packet->fds);
    // Too large, descriptors lost, or no header: nothing to hand to the service.
    if (!packet->refused && packet->bytes.size() >= 8) {
      const uint32_t code = base::load_le32(packet->bytes.data());
      flags = base::load_le32(packet->bytes.data() + 4);
      Parcel data;
      data.setData(packet->bytes.data() + 8, packet->bytes.size() - 8);
      data.adoptFileDescriptors(std::move(fds));

      IPCThreadState* state = IPCThreadState::self();
      const IPCThreadState::Identity before =
          state->swapCallingIdentity({packet->pid, packet->uid});
      status = connection.binder->transact(code, data, reply.get(), flags);
      state->swapCallingIdentity(before);
    }
  }
  // The packet's descriptors are let go before the reply goes, which may wait on its client.
  release_held(held);
  if (flags & IBinder::FLAG_ONEWAY) return Served::served;
  return send_reply(connection, static_cast<uint32_t>(status), std::move(reply));
}

Driver::Served Driver::send_reply(Entry& connection, uint32_t status,
                                  std::unique_ptr<Parcel> reply) {
  if (send_packet(connection.fd.get(), status, nullptr, *reply, false)) {
    // Only the thread serving the connection sets it, under mutex_, so it reads it without.
    if (connection.unsent) {
      std::lock_guard lock(mutex_);
      connection.unsent = false;
    }
    return Served::served;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) return Served::ended;
  connection.unsent_status = status;
  connection.unsent_reply = std::move(reply);
  std::lock_guard lock(mutex_);
  if (!connection.unsent) {
    connection.unsent = true;
    connection.unsent_since = Clock::now();
  }
  return Served::reply_waits;
}

}  // namespace android::binder_host
