// The host's binder driver: the listening sockets of this process's services and their
// connections, served by the pool threads through one epoll set. Each socket is armed
// one-shot, so the packets of one connection are served one at a time, in order.
//
// Connections are bounded, and shared out by the peer's user id (SO_PEERCRED), so that what one
// user does cannot lock another out:
// - one that sends nothing for kIdleLimit (after it connected or after its last transaction) is
//   closed;
// - at most connection_bound() are held (kMaxConnections, never more than half the descriptor
//   limit), and at most three quarters of them by one user: a user at its share makes room among
//   its own connections, and when all are held the user holding the most makes room (never one
//   holding no more than the newcomer's user, unless that is the newcomer's user itself);
// - the connection that makes room is the one idle longest of those that are neither in a
//   transaction nor holding a request that has arrived (that request is served); with none, the
//   new connection is closed at once;
// - at most kBusyPerUser connections of one user are served at once; the user's others wait
//   their turn, which a connection that is done hands to the one waiting longest instead of
//   staying for its own caller's next request;
// - a reply that its client's full queue does not take at once waits beside the connection,
//   which is not read meanwhile and holds no pool thread; it goes when the client takes what is
//   queued, or the connection is closed after kReplyLimit.
// Out of descriptors all the same, a service makes room the same way to take a new connection;
// with none to close it takes no connection until the next look at the idle ones
// (kSweepPeriod).
//
// Room in the descriptor table is kept for what packets carry, so that the kernel never has to
// close a passed descriptor in a pool thread for lack of room (its close may wait on the peer):
// a packet is received only with room for the most one message can carry
// (base::kMaxPassedPerMessage) reserved in receive_room(), beside what the transactions in
// progress hold. Without that room a packet that carries no descriptors is received all the same
// (a look at it tells), and one that carries some waits, its connection not served, until a
// receive or a transaction ends. When the table lacks the room all the same (receive_message
// fails with EMFILE), the connection waits for the next sweep, and is closed after kIdleLimit
// of that.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/passed_fds.h"
#include "base/unique_fd.h"
#include "binder/IBinder.h"
#include "binder/Parcel.h"

namespace android::binder_host {

using Clock = std::chrono::steady_clock;

inline constexpr auto kIdleLimit = std::chrono::seconds(10);
inline constexpr size_t kMaxConnections = 64;
inline constexpr size_t kBusyPerUser = 8;
inline constexpr auto kSweepPeriod = std::chrono::seconds(1);
inline constexpr auto kReplyLimit = std::chrono::seconds(5);
// How long a pool thread that served a packet waits on the same connection for its next one,
// while another pool thread waits for the other sockets.
inline constexpr auto kStayLimit = std::chrono::milliseconds(1);
// Descriptors kept free for the process's own use: standard streams, log, listeners, the
// service's own files.
inline constexpr size_t kOwnDescriptors = 64;
// Descriptors kept free for the background close (base::release_passed) besides those waiting
// for it: one release holds a message's descriptors and the Unix sockets whose queues it has
// still to receive, about as many.
inline constexpr size_t kReleaseHold = 2 * base::kMaxPassedPerMessage;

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
    // Let go through base::release_passed: a connection's queue may hold descriptors a peer
    // passed, which its close would close in turn.
    base::passed_fd fd;
    sp<IBinder> binder;
    Kind kind;
    // Under mutex_: a pool thread is serving it (connections), or it waits for the next sweep
    // to be armed again (a listener out of descriptors); when its last packet was served.
    bool busy = false;
    bool paused = false;
    // A connection with a packet waiting while its user has kBusyPerUser in service: it is
    // armed again when one of those is done.
    bool deferred = false;
    // A deferred connection given the turn of one that is done: it is served when its event
    // comes, and counts as served until then.
    bool granted = false;
    // A connection whose next packet waits for room in the descriptor table: for a receive or a
    // transaction to end (short_of_room), or, when the table itself lacked it, for the next
    // sweep (out_of_table); since when.
    bool short_of_room = false;
    bool out_of_table = false;
    Clock::time_point waiting_since{};
    // A reply its client's queue did not take (under mutex_: whether there is one, and since
    // when; the reply itself belongs to the thread serving the connection).
    bool unsent = false;
    Clock::time_point unsent_since{};
    uint32_t unsent_status = 0;
    std::unique_ptr<Parcel> unsent_reply{};
    Clock::time_point active = Clock::now();
    uint64_t id = 0;  // its key in entries_ and its epoll data
    uid_t uid = static_cast<uid_t>(-1);  // a connection's peer user
  };
  using Entries = std::unordered_map<uint64_t, std::shared_ptr<Entry>>;

  void serve();
  void handle(const std::shared_ptr<Entry>& entry);
  // Takes one connection; false when the listener is to wait for the next sweep.
  bool accept_from(Entry& listener);
  // What became of a connection's packet: served (or nothing was waiting), the connection ended,
  // the packet waits for room in the descriptor table, or its reply for the client's queue.
  enum class Served { served, ended, short_of_room, out_of_table, reply_waits };
  // Serves the packets of a connection that has one waiting; then arms it again, drops it, or
  // lets it wait for room.
  void serve_connection(const std::shared_ptr<Entry>& connection);
  Served serve_packet(Entry& connection);
  // Sends the reply, or keeps it beside the connection when the client's queue is full.
  Served send_reply(Entry& connection, uint32_t status, std::unique_ptr<Parcel> reply);
  // Reserves room for a receive on the connection: true when it may receive now, with
  // *reserved set when room was reserved (end_receive gives it back), or without, when its next
  // packet carries no descriptors.
  bool begin_receive(int fd, bool* reserved);
  // Ends a receive: `kept` descriptors stay with the transaction until release_held.
  void end_receive(bool reserved, size_t kept);
  void release_held(size_t count);
  // Under mutex_: whether the connection waits for room for its next packet, or for its client
  // to take a reply (it is not closed as idle or to make room meanwhile).
  static bool parked(const Entry& e) { return e.short_of_room || e.out_of_table || e.unsent; }
  // Under mutex_: whether a receive may reserve its room now.
  bool room_for_receive() const;
  // Arms the connection waiting longest for room, when one does.
  void wake_one_short_of_room();
  // Closes the idle connections past the limit and arms the paused listeners again.
  void sweep();
  // Under mutex_: whether a new connection of the user may be held, with the connection that
  // makes room for it taken out of the set (null when there was room).
  bool make_room(uid_t uid, std::shared_ptr<Entry>* room);
  // Under mutex_: takes the connection that makes room, of the user holding the most that has
  // one to give; null when none has. For a newcomer's connection only the newcomer itself and
  // users holding more than it give room (without one, out of descriptors, any user does).
  std::shared_ptr<Entry> take_from_largest(std::optional<uid_t> newcomer);
  // Under mutex_: takes the user's connection idle longest that is neither busy nor has a request
  // waiting (a deferred one has); null when there is none.
  std::shared_ptr<Entry> take_idlest_of(uid_t uid);
  // Under mutex_: whether the connection may be served now (it was given a turn, or its user is
  // below kBusyPerUser); if not, it is deferred.
  bool may_serve(Entry& connection);
  // Under mutex_: whether a connection of the user waits for its turn.
  bool has_deferred(uid_t uid) const;
  // The user's connection is no longer served: one of its deferred ones is armed again.
  enum class Next { rearm, drop, wait_for_room, wait_for_table, wait_for_client };
  // What is done with a connection after a packet (or its reply) was served so.
  static Next next_after(Served served);
  void done_serving(const std::shared_ptr<Entry>& connection, Next next);
  status_t watch(const std::shared_ptr<Entry>& entry);
  bool arm(const Entry& entry, int op, uint32_t events = EPOLLIN);
  void rearm(const Entry& entry);
  void drop(const Entry& entry);
  // A connection taken out of the set to be closed leaves the epoll set and is shut down at once,
  // so that its peer sees it closed and sends nothing more to it; its close follows when the
  // entry goes (in the background: see Entry::fd).
  void close_taken(const Entry& connection);

  base::unique_fd epoll_;
  std::mutex mutex_;
  Entries entries_;
  uint64_t next_id_ = 1;
  size_t threads_ = 0;
  size_t idle_ = 0;
  // Under mutex_: receives holding reserved room, descriptors transactions in progress hold,
  // connections short of room.
  size_t receiving_ = 0;
  size_t held_ = 0;
  size_t short_of_room_ = 0;
  unsigned thread_numbers_ = 0;
};

}  // namespace android::binder_host
