// The host's binder driver: the listening sockets of this process's services and their
// connections, served by the pool threads through one epoll set. Each socket is armed
// one-shot, so the packets of one connection are served one at a time, in order.
//
// Connections are bounded: one that sends nothing for kIdleLimit (after it connected or after
// its last transaction) is closed, and at most kMaxConnections are held (never more than half
// the descriptor limit); one more takes the place of the connection idle longest, or is closed
// at once when every one is busy. Out of descriptors all the same, a service closes its
// connection idle longest to take a new one; with none to close it takes no connection until
// the next look at the idle ones (kSweepPeriod).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/unique_fd.h"
#include "binder/IBinder.h"

namespace android::binder_host {

using Clock = std::chrono::steady_clock;

inline constexpr auto kIdleLimit = std::chrono::seconds(10);
inline constexpr size_t kMaxConnections = 64;
inline constexpr auto kSweepPeriod = std::chrono::seconds(1);
// How long a pool thread that served a packet waits on the same connection for its next one,
// while another pool thread waits for the other sockets.
inline constexpr auto kStayLimit = std::chrono::milliseconds(1);

class Driver {
 public:
  // The process's one driver (ProcessState's), kept until the process ends.
  static Driver& instance();
  Driver();

  // Serves connections to the listening socket with the binder.
  status_t add_service(base::unique_fd listener, const sp<IBinder>& binder);
  // Starts one more pool thread, when the pool is below its limit.
  void spawn_thread();
  // Serves on the calling thread; returns when the driver fails.
  void join();
  // The number of the next pool thread's name.
  unsigned next_thread_number();

 private:
  enum class Kind { listener, connection, timer };
  struct Entry {
    base::unique_fd fd;
    sp<IBinder> binder;
    Kind kind;
    // Under mutex_: a pool thread is serving it (connections), or it waits for the next sweep
    // to be armed again (a listener out of descriptors); when its last packet was served.
    bool busy = false;
    bool paused = false;
    Clock::time_point active = Clock::now();
    uint64_t id = 0;  // its key in entries_ and its epoll data
  };
  using Entries = std::unordered_map<uint64_t, std::shared_ptr<Entry>>;

  void serve();
  void handle(const std::shared_ptr<Entry>& entry, uint32_t events);
  // Takes one connection; false when the listener is to wait for the next sweep.
  bool accept_from(Entry& listener);
  // Serves the packets of a connection that has one waiting; then arms it again, or drops it.
  void serve_connection(const std::shared_ptr<Entry>& connection);
  // False when the connection is to be dropped.
  bool serve_packet(const Entry& connection);
  // Closes the idle connections past the limit and arms the paused listeners again.
  void sweep();
  // Takes the connection idle longest out of the set (under mutex_); null when every one is
  // busy.
  std::shared_ptr<Entry> take_idlest();
  status_t watch(const std::shared_ptr<Entry>& entry);
  bool arm(const Entry& entry, int op);
  void rearm(const Entry& entry);
  void drop(const Entry& entry);

  base::unique_fd epoll_;
  std::mutex mutex_;
  Entries entries_;
  uint64_t next_id_ = 1;
  size_t threads_ = 0;
  size_t idle_ = 0;
  unsigned thread_numbers_ = 0;
};

}  // namespace android::binder_host
