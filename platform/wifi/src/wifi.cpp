/*
 * Keeps the driver flag and the supplicant's control and monitor connections in process-wide
 * state, and records the calls that succeed. Connecting drops the old pair, opens a new one and
 * publishes it only after the monitor's ATTACH is answered. Commands are then exchanged one at a
 * time on the control connection, while events are read from the monitor connection. Both work on
 * a shared copy of the connection, so a close can interrupt them without waiting for them.
 */
#include "platform/wifi.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/retry_eintr.h"
#include "base/unique_fd.h"
#include "platform/handset_root.h"
#include "platform/injected_failure.h"

namespace {

using Connection = std::shared_ptr<base::unique_fd>;

constexpr int kReplyWaitMs = 5000;
// A packet socket discards whatever part of a packet does not fit the receive buffer, so longer
// packets arrive cut to this size.
constexpr size_t kMaxPacket = 1 << 16;
constexpr const char* kClosedEvent = "CTRL-EVENT-TERMINATING - connection closed";

std::atomic<bool> driver_loaded{false};

// The two connections. A caller copies the one it uses and waits on its copy without the lock;
// a close shuts the sockets down (waking such waits), and the descriptor is closed when the
// last copy goes.
std::mutex connections_mutex;
Connection control_conn, monitor_conn;
// One command at a time, so that each reply goes to its command.
std::mutex command_mutex;

void record(const std::string& line) { platform::record_side_effect("wifi", line); }

// Sets errno only when the call is listed, so callers can return -1 at once and leave state and
// record untouched.
int fail_if_listed(const char* call) {
  const int error = platform::injected_failure(call);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

Connection open_connection() {
  const std::string path = platform::handset_path("/dev/socket/supplicant");
  const int fd = platform::device_open(path.c_str(), O_RDWR);
  if (fd < 0) return nullptr;
  return std::make_shared<base::unique_fd>(fd);
}

bool send_text(const Connection& conn, std::string_view text) {
  // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE that would end the
  // process.
  return ::send(conn->get(), text.data(), text.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(text.size());
}

// The next packet within timeout_ms (-1: no limit); nullopt when none comes in time or the
// connection closed or failed.
std::optional<std::string> next_packet(const Connection& conn, int timeout_ms) {
  pollfd ready{conn->get(), POLLIN, 0};
  const int got = base::retry_eintr([&] { return ::poll(&ready, 1, timeout_ms); });
  // A shutdown or hang-up also makes poll return; recv then gives 0, which ends in nullopt as a
  // timeout does.
  if (got <= 0) return std::nullopt;
  std::string packet(kMaxPacket, '\0');
  const ssize_t n = ::recv(conn->get(), packet.data(), packet.size(), 0);
  if (n <= 0) return std::nullopt;
  packet.resize(static_cast<size_t>(n));
  return packet;
}

void shut(Connection& conn) {
  // Dropping the pointer alone would not wake a reader, since its own copy keeps the descriptor
  // open.
  if (conn) ::shutdown(conn->get(), SHUT_RDWR);
  conn.reset();
}

void drop_connections() {
  std::lock_guard lock(connections_mutex);
  shut(control_conn);
  shut(monitor_conn);
}

// Takes the global by reference so that the pointer is copied under the lock, not while the
// argument is being passed.
Connection current(const Connection& conn) {
  std::lock_guard lock(connections_mutex);
  return conn;
}

// The event without a leading "<n>" level.
std::string_view without_level(std::string_view event) {
  if (!event.starts_with('<')) return event;
  const size_t end = event.find('>');
  if (end == std::string_view::npos) return event;
  // Only digits count as a level: "<12>TEXT" gives "TEXT", while "<x>odd" comes back whole.
  for (size_t i = 1; i < end; ++i) {
    if (event[i] < '0' || event[i] > '9') return event;
  }
  return event.substr(end + 1);
}

}  // namespace

extern "C" {

int is_wifi_driver_loaded() { return driver_loaded ? 1 : 0; }

int wifi_load_driver() {
  if (fail_if_listed("wifi_load_driver") != 0) return -1;
  driver_loaded = true;
  record("load_driver");
  return 0;
}

int wifi_unload_driver() {
  driver_loaded = false;
  record("unload_driver");
  return 0;
}

int wifi_start_supplicant(int p2p_supported) {
  if (fail_if_listed("wifi_start_supplicant") != 0) return -1;
  record("start_supplicant " + std::to_string(p2p_supported));
  return 0;
}

int wifi_stop_supplicant(int p2p_supported) {
  record("stop_supplicant " + std::to_string(p2p_supported));
  return 0;
}

int wifi_connect_to_supplicant() {
  // Done before anything can fail, so a failed connect leaves no earlier connection in use either.
  drop_connections();
  Connection control = open_connection();
  if (!control) return -1;
  Connection monitor = open_connection();
  // Until the pair is published, the local pointers are its only owners, and an early return lets
  // both go.
  if (!monitor || !send_text(monitor, "ATTACH")) return -1;
  const auto answer = next_packet(monitor, kReplyWaitMs);
  if (!answer || !answer->starts_with("OK")) {
    errno = ECONNREFUSED;
    return -1;
  }
  {
    // Both are stored under one lock, so no caller sees the new pair half in place.
    std::lock_guard lock(connections_mutex);
    control_conn = std::move(control);
    monitor_conn = std::move(monitor);
  }
  record("connect");
  return 0;
}

void wifi_close_supplicant_connection() {
  drop_connections();
  record("close");
}

int wifi_command(const char* command, char* reply, size_t* reply_len) {
  if (command == nullptr || reply == nullptr || reply_len == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Held through the wait for the reply, up to 5 s. Closing does not take this mutex, so it can
  // still break off a waiting command.
  std::lock_guard serial(command_mutex);
  const Connection control = current(control_conn);
  if (!control) {
    errno = ENOTCONN;
    return -1;
  }
  if (!send_text(control, command)) return -1;
  const auto answer = next_packet(control, kReplyWaitMs);
  if (!answer) {
    // Also set when the connection closed during the wait, as next_packet does not tell the two
    // apart.
    errno = ETIMEDOUT;
    return -1;
  }
  // *reply_len is the room on entry and the stored length on return; a longer reply is cut without
  // an error.
  const size_t n = std::min(answer->size(), *reply_len);
  std::memcpy(reply, answer->data(), n);
  *reply_len = n;
  return 0;
}

int wifi_wait_for_event(char* buf, size_t buf_len) {
  if (buf == nullptr || buf_len == 0) {
    errno = EINVAL;
    return -1;
  }
  const Connection monitor = current(monitor_conn);
  std::optional<std::string> event;
  // No time limit: the wait ends with an event, a close or a failure. Without a connection, event
  // stays empty and the closed text is given at once.
  if (monitor) event = next_packet(monitor, -1);
  // The view points into event, which must live until the copy below is done.
  const std::string_view text = event ? without_level(*event) : std::string_view(kClosedEvent);
  const size_t n = std::min(text.size(), buf_len - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

}  // extern "C"
