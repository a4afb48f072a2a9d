// The state of one secure-world application on this host: its handles (ports and channels),
// the events and faults that the control socket injects, and the control socket itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/passed_fds.h"
#include "base/unique_fd.h"
#include "frames.h"
#include "trusty/host.h"
#include "trusty/ipc.h"

namespace trusty::host {

using Clock = std::chrono::steady_clock;

// A connection that has not sent HELLO within this time is closed.
inline constexpr auto kHelloLimit = std::chrono::seconds(2);
// The most connections a port holds without a HELLO; one more closes the oldest of them.
inline constexpr size_t kMaxUngreeted = 16;
// How long a port takes no connection after running out of descriptors (or connections) with
// no connection to close instead.
inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// The connections the ports' clients hold at most, pending and accepted: connection_bound().
// It keeps room in the descriptor table for the process's own (kOwnDescriptors), for what waits
// for the background close and what one release there holds (kReleaseHold), and for what one
// message can carry: so the kernel never closes a passed descriptor in the application's thread.
inline constexpr size_t kMaxConnections = 256;
inline constexpr size_t kMinConnections = 16;
inline constexpr size_t kOwnDescriptors = 64;
// A release holds a message's descriptors and the Unix sockets whose queues it has still to
// receive, about as many.
inline constexpr size_t kReleaseHold = 2 * base::kMaxPassedPerMessage;
// How long the control socket is not read after a command found no room in the table.
inline constexpr auto kControlPause = std::chrono::milliseconds(100);

// The sockets that peers send to are let go through base::release_passed: a packet still
// waiting in one may carry descriptors, which its close would close in turn.
struct PendingClient {
  base::passed_fd fd;
  bool greeted = false;  // its HELLO has arrived and the port allows its class
  Greeting hello;
  Clock::time_point accepted{};  // when the port took the connection
};

struct Port {
  std::string name, path, lock_path;
  base::passed_fd fd;  // its connections not yet taken may hold packets too
  base::unique_fd lock;
  uint32_t num_bufs = 0, buf_size = 0, flags = 0;
  std::deque<PendingClient> pending;
  Clock::time_point paused_until{};  // no accepting before then (out of descriptors)
};

struct Message {
  uint32_t id = 0;
  std::vector<uint8_t> bytes;
};

struct Channel {
  base::passed_fd fd;
  bool from_port = false;  // accepted from a port: it may be closed to make room
  Clock::time_point active = Clock::now();  // when it was accepted or last sent or received
  std::string port_path;  // an asynchronous connect that waits for the port to appear
  bool awaiting_port = false;
  bool connecting = false;     // an asynchronous connect still waiting for ACCEPT
  bool ready_pending = false;  // ACCEPT came; reported once as ready
  bool hung_up = false;
  uint32_t peer_buf_size = 0;
  uint32_t send_credits = 0;  // the peer's free buffers: its recv_bufs, less sends, plus CREDITs
  bool send_blocked = false, unblocked_pending = false;
  uint32_t bufs = 0, buf_size = 0;
  std::deque<Message> filled;  // received, not yet taken by get_msg
  std::vector<Message> taken;  // taken, not yet released by put_msg
  uint32_t next_id = 1;
};

struct Handle {
  std::variant<Port, Channel> object;
  void* cookie = nullptr;
};

struct InjectedEvent {
  handle_t target;
  uint32_t bits;
  handle_t reported_as;
};

struct Fault {
  int error = 0;
  int count = 0;
};

struct World {
  std::map<handle_t, Handle> handles;
  handle_t next_handle = 1;
  handle_t first_port = INVALID_IPC_HANDLE;
  std::vector<handle_t> accepted;  // channels in the order the application accepted them
  std::deque<InjectedEvent> injected;
  std::map<std::string, Fault> faults;
  base::unique_fd control;
  std::string control_path;
  Clock::time_point control_paused_until{};
  base::passed_fd kernel;
  handle_t last_reported = INVALID_IPC_HANDLE;  // where wait_any goes on looking, for fairness
  bool environment_read = false;
};

// The process's world; HANDSET_SECURE_FAULTS is applied on first use.
World& world();
// The handset-root path of "/secure/<rest>", creating "/secure" and the folder of rest.
std::string secure_path(const std::string& rest);

Port* find_port(handle_t h);
Channel* find_channel(handle_t h);
handle_t add_handle(Handle handle);
// Closes a handle; a port's socket and lock file are removed. False for an unknown handle.
bool drop_handle(handle_t h);

// True (with *error set) when a fault is armed for the call; consumes one use of it.
bool take_fault(const char* call, int* error);

// Binds the control socket for the first port; answers the commands waiting on it.
void open_control(const std::string& port_name);
void serve_control();

// Reads what has arrived for a handle and gives its event bits (ready, hang-up, message,
// send-unblocked); one-shot bits are cleared as they are given.
uint32_t port_events(Port& port);
// When a wait on the port must look again even if nothing arrives: the first HELLO limit to
// pass, or the end of a pause; Clock::time_point::max() when there is none.
Clock::time_point port_deadline(const Port& port);
uint32_t channel_events(Channel& channel);
// How many connections the ports' clients hold (see kMaxConnections and connection_bound()).
size_t connections_held();
// Closes the accepted channel idle longest (no message waiting, taken or come), which then
// reports a hang-up; false when there is none.
bool close_idlest_channel();

// How often a connect that waits for its port looks again.
inline constexpr int kPortRetryMs = 10;

}  // namespace trusty::host
