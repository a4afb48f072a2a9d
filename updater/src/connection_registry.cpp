/*
 * Works out how many client connections may be held, and closes the idlest one when another needs
 * its place. admit and make_room both choose through take_idlest, which must run under mutex_ and
 * takes its choice out of the map; the connection's own make_room callback is called only after
 * the lock is released. The map holds weak pointers, so it keeps no connection alive.
 */
#include "connection_registry.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace updater {

std::size_t connection_bound(std::uint64_t configured) {
  std::size_t room = SIZE_MAX;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // Compared before subtracting, because rlim_t is unsigned and a limit below kKeptDescriptors
    // would wrap to a huge room.
    const rlim_t left = limit.rlim_cur > kKeptDescriptors ? limit.rlim_cur - kKeptDescriptors : 0;
    room = static_cast<std::size_t>(std::min<rlim_t>(left, SIZE_MAX));
  }
  // Raises the room, not the configured value: with a room of 0, a configured 5 still gives 5,
  // while a configured 100 gives 16.
  room = std::max(room, kMinConnections);
  if (configured == 0) return std::min(room, kDefaultMaxConnections);
  return static_cast<std::size_t>(std::min<std::uint64_t>(configured, room));
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

bool ConnectionRegistry::admit(const std::shared_ptr<HeldConnection>& connection) {
  std::shared_ptr<HeldConnection> room;
  {
    std::lock_guard lock(mutex_);
    if (held_.size() >= bound_) {
      room = take_idlest(connection.get());
      if (!room) return false;
    }
    held_.emplace(connection.get(), connection);
  }
  // Called without mutex_, so the callback may come back into remove without a deadlock; the
  // shared pointer keeps the connection alive meanwhile.
  if (room) room->make_room();
  return true;
}

void ConnectionRegistry::remove(const HeldConnection* connection) {
  std::lock_guard lock(mutex_);
  // Erasing an absent key does nothing, so a connection that take_idlest already took out can
  // still be removed here.
  held_.erase(connection);
}

bool ConnectionRegistry::make_room(const HeldConnection* except) {
  std::shared_ptr<HeldConnection> room;
  {
    std::lock_guard lock(mutex_);
    room = take_idlest(except);
  }
  if (room) room->make_room();
  return room != nullptr;
}

std::shared_ptr<HeldConnection> ConnectionRegistry::take_idlest(const HeldConnection* except) {
  // The idlest of all that may go, and the idlest of those with nothing unsent.
  auto idlest = held_.end(), quiet = held_.end();
  HeldConnection::Clock::rep idlest_since = 0, quiet_since = 0;
  for (auto it = held_.begin(); it != held_.end();) {
    const std::shared_ptr<HeldConnection> held = it->second.lock();
    if (!held) {
      it = held_.erase(it);
      continue;
    }
    if (held.get() != except && held->calls == 0) {
      const auto active = held->last_active.load();
      if (idlest == held_.end() || active < idlest_since) {
        idlest = it;
        idlest_since = active;
      }
      // With one connection idle for 60 seconds but holding an unsent payload, and another idle
      // for 10 seconds with none, the second is chosen.
      if (held->unsent == 0 && (quiet == held_.end() || active < quiet_since)) {
        quiet = it;
        quiet_since = active;
      }
    }
    ++it;
  }
  const auto chosen = quiet != held_.end() ? quiet : idlest;
  if (chosen == held_.end()) return nullptr;
  std::shared_ptr<HeldConnection> taken = chosen->second.lock();
  held_.erase(chosen);
  return taken;
}

}  // namespace updater
