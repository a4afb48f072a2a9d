// The client connections the daemon holds, bounded so that its descriptor table keeps room for
// what one received message can carry and for its own work; when the bound is reached, or
// descriptors run out all the same, the connection idle longest makes room.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace updater {

// Descriptors kept free beside the connections: what one message can carry (connections
// receive one at a time), the closes that wait for the background release, and the daemon's
// own work (a walk under the root holds up to 256 folders, besides an archive, downloads, the
// HTTPS client, the log and the event loop).
inline constexpr std::size_t kKeptDescriptors = 253 + 64 + 384;
// The most connections held by default, whatever the descriptor limit.
inline constexpr std::size_t kDefaultMaxConnections = 4096;
// The fewest connections held, however low the descriptor limit.
inline constexpr std::size_t kMinConnections = 16;

// The bound on connections: the configured one (0 for kDefaultMaxConnections), never more than
// the descriptor limit (RLIMIT_NOFILE) less kKeptDescriptors, never less than kMinConnections.
std::size_t connection_bound(std::uint64_t configured);

// A connection as the registry sees it; its functions may be called from any thread.
class HeldConnection {
 public:
  virtual ~HeldConnection() = default;
  // When a byte was last read from it or written to it.
  virtual std::chrono::steady_clock::time_point last_active() const = 0;
  // Whether it may be closed to make room: none of its calls is in progress.
  virtual bool may_make_room() const = 0;
  // Closes it to make room: its client sees the close at once, and the descriptor goes where
  // no worker waits for it.
  virtual void make_room() = 0;
};

class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(std::size_t bound) : bound_(bound) {}

  std::size_t bound() const { return bound_; }
  std::size_t size() const;

  // Holds a new connection. Past the bound, the connection idle longest of those that may make
  // room is closed. False when none may: the new one is not held, and its caller closes it.
  bool admit(const std::shared_ptr<HeldConnection>& connection);
  // The connection is closed (or closing): it is held no more.
  void remove(const HeldConnection* connection);
  // Closes the connection idle longest of those that may make room, but except; false when
  // there is none.
  bool make_room(const HeldConnection* except = nullptr);

 private:
  // Takes the idlest that may make room out of the held ones; null for none.
  std::shared_ptr<HeldConnection> take_idlest(const HeldConnection* except);

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::unordered_map<const HeldConnection*, std::weak_ptr<HeldConnection>> held_;
};

}  // namespace updater
