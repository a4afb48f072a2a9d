// The client connections the daemon holds, bounded so that its descriptor table keeps room for
// what one received message can carry and for its own work; when the bound is reached, or
// descriptors run out all the same, the connection idle longest makes room.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/passed_fds.h"

namespace updater {

// Descriptors for the daemon's own work: a walk under the root holds up to 256 folders, besides
// an archive, downloads, the HTTPS client, the log, the event loop and what the background
// release holds while it lets go of passed descriptors.
inline constexpr std::size_t kWorkDescriptors = 384;
// Descriptors kept free beside the connections: what one message can carry (connections
// receive one at a time), the closes that wait for the background release, and the work.
inline constexpr std::size_t kKeptDescriptors =
    base::kMaxPassedPerMessage + base::kMaxReleasing + kWorkDescriptors;
// The most connections held by default, whatever the descriptor limit.
inline constexpr std::size_t kDefaultMaxConnections = 4096;
// The fewest connections held, however low the descriptor limit.
inline constexpr std::size_t kMinConnections = 16;

// The bound on connections: the configured one (0 for kDefaultMaxConnections), but never more
// than the room that the descriptor limit (RLIMIT_NOFILE) leaves once kKeptDescriptors are kept,
// that room counting as kMinConnections at least.
std::size_t connection_bound(std::uint64_t configured);

// A connection as the registry sees it, shared by the connection and the registry; read from
// any thread.
struct HeldConnection {
  using Clock = std::chrono::steady_clock;

  HeldConnection() : last_active(Clock::now().time_since_epoch().count()) {}

  // Its calls in progress: while there is one, it is not closed to make room.
  std::atomic<std::size_t> calls{0};
  // Payloads handed to it and not yet written (a call's reply among them): one with none goes
  // before it when room is made, so a reply on its way is not lost with its connection.
  std::atomic<std::size_t> unsent{0};
  // When a byte was last read from it or written to it (Clock's count).
  std::atomic<Clock::rep> last_active;
  // Closes it to make room: its client sees the close at once, and the descriptor goes where
  // no worker waits for it. Set before the connection is admitted.
  std::function<void()> make_room;

  void touch() { last_active.store(Clock::now().time_since_epoch().count()); }
};

class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(std::size_t bound) : bound_(bound) {}

  std::size_t bound() const { return bound_; }
  std::size_t size() const;

  // Holds a new connection. Past the bound, the connection idle longest of those without a
  // call in progress is closed (one with nothing unsent first, see take_idlest). False when none may: the new one is not held, and its caller
  // closes it.
  bool admit(const std::shared_ptr<HeldConnection>& connection);
  // The connection is closed (or closing): it is held no more.
  void remove(const HeldConnection* connection);
  // Closes the connection idle longest of those without a call in progress, but except; false
  // when there is none.
  bool make_room(const HeldConnection* except = nullptr);

 private:
  // Takes the idlest that may make room out of the held ones: one without a call in progress,
  // and of those one with nothing unsent if there is one (a client that reads no replies has
  // its replies unsent for ever, so it may still go); null for none.
  std::shared_ptr<HeldConnection> take_idlest(const HeldConnection* except);

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::unordered_map<const HeldConnection*, std::weak_ptr<HeldConnection>> held_;
};

}  // namespace updater
