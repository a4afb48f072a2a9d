/*
 * Keeps the one World that the port, channel and wait code share: the handle table, the accepted
 * channels, and the faults and events planned for tests. Commands arrive from the environment on
 * first use, from the control socket or through control(), and all go through one parser that only
 * records them; take_fault() and the waits use them up later. Handles enter and leave through
 * add_handle() and drop_handle(), which keep the lists that refer to them in step. The rest counts
 * connections against the descriptor limit and closes idle ones to make room.
 */
#include "world.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/passed_fds.h"
#include "platform/handset_root.h"
#include "trusty/host.h"

namespace trusty::host {

namespace {

constexpr const char* kFaultCalls[] = {"port_create", "set_cookie", "accept",  "connect",
                                       "wait",        "wait_any",   "get_msg", "read_msg",
                                       "put_msg",     "send_msg",   "ioctl"};

// The whole word must be a number. Base 0 accepts prefixes: "0x10" is 16 and "010" is 8, while
// "12x" and out-of-range values are refused.
bool parse_int(const std::string& word, long* value) {
  if (word.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(word.c_str(), &end, 0);
  return errno == 0 && *end == '\0';
}

// Relies on run_command() having checked that words[1] exists. The variable at is the index of the
// <bits> word: 2 for a port, 3 for the other forms.
std::string event_command(World& w, const std::vector<std::string>& words) {
  // event port <bits> | event chan <n|last> <bits> | event handle <h> <bits> [as <h2>]
  size_t at = 2;
  handle_t target = INVALID_IPC_HANDLE;
  long n = 0;
  if (words[1] == "port") {
    target = w.first_port;
  } else if (words[1] == "chan" && words.size() >= 4) {
    at = 3;
    if (words[2] == "last") {
      // With no channel accepted yet the target stays invalid, and the command is answered with
      // "no such handle" below.
      if (!w.accepted.empty()) target = w.accepted.back();
    } else if (parse_int(words[2], &n) && n >= 1 && static_cast<size_t>(n) <= w.accepted.size()) {
      // Channels count from 1 in the order of acceptance among those still open, so dropping one
      // shifts the numbers of the later ones.
      target = w.accepted[static_cast<size_t>(n - 1)];
    }
  } else if (words[1] == "handle" && words.size() >= 4 && parse_int(words[2], &n)) {
    at = 3;
    target = static_cast<handle_t>(n);
  } else {
    return "error bad event target";
  }
  long bits = 0;
  // A raw handle may name one that a later call creates (commands given at start-up).
  if (target == INVALID_IPC_HANDLE || (words[1] != "handle" && w.handles.count(target) == 0)) {
    return "error no such handle";
  }
  if (words.size() <= at || !parse_int(words[at], &bits) || bits <= 0) return "error bad bits";
  handle_t as = target;
  // The optional part must be exactly two more words: "event handle 5 1 as 7" has 6 words, and at
  // + 3 is 6. The event is then taken by waits on 5 but reported as 7.
  if (words.size() == at + 3 && words[at + 1] == "as" && parse_int(words[at + 2], &n)) {
    as = static_cast<handle_t>(n);
  } else if (words.size() != at + 1) {
    return "error bad event command";
  }
  w.injected.push_back({target, static_cast<uint32_t>(bits), as});
  return "ok";
}

std::string fail_command(World& w, const std::vector<std::string>& words) {
  // fail <call> <error> [count]
  bool known = false;
  for (const char* call : kFaultCalls) known = known || words[1] == call;
  long error = 0, count = 1;
  if (!known) return "error unknown call";
  if (words.size() < 3 || words.size() > 4 || !parse_int(words[2], &error) ||
      (words.size() == 4 && (!parse_int(words[3], &count) || count < 1))) {
    return "error bad fail command";
  }
  // A new command for the same call replaces the earlier one, including whatever was left of its
  // count.
  w.faults[words[1]] = {static_cast<int>(error), static_cast<int>(count)};
  return "ok";
}

std::string run_command(World& w, const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.size() >= 2 && words[0] == "event") return event_command(w, words);
  if (words.size() >= 2 && words[0] == "fail") return fail_command(w, words);
  return "error unknown command";
}

void remove_files(Handle& handle) {
  if (auto* port = std::get_if<Port>(&handle.object)) {
    // The socket and the lock file go while the lock is still held.
    ::unlink(port->path.c_str());
    ::unlink(port->lock_path.c_str());
  }
}

}  // namespace

World& world() {
  static World w;
  // The flag is set before the commands run, so they are read once. reset() installs a fresh
  // World, and the next call here reads the environment again.
  if (!w.environment_read) {
    w.environment_read = true;
    if (const char* faults = std::getenv("HANDSET_SECURE_FAULTS")) {
      std::istringstream in(faults);
      for (std::string command; std::getline(in, command, ';');) {
        if (command.find_first_not_of(" \t") != std::string::npos) run_command(w, command);
      }
    }
  }
  return w;
}

// Creates the secure directory and the one directory level that rest may name: "port/x" makes
// "port", while "kernel" needs nothing more. Results of mkdir are ignored because the directories
// usually exist; a real failure shows up when the path is used.
std::string secure_path(const std::string& rest) {
  const std::string secure = platform::handset_path("/secure");
  ::mkdir(secure.c_str(), 0755);
  const std::string path = secure + "/" + rest;
  const size_t slash = path.rfind('/');
  if (slash > secure.size()) ::mkdir(path.substr(0, slash).c_str(), 0755);
  return path;
}

Port* find_port(handle_t h) {
  auto it = world().handles.find(h);
  return it == world().handles.end() ? nullptr : std::get_if<Port>(&it->second.object);
}

Channel* find_channel(handle_t h) {
  auto it = world().handles.find(h);
  return it == world().handles.end() ? nullptr : std::get_if<Channel>(&it->second.object);
}

bool drop_handle(handle_t h) {
  World& w = world();
  auto it = w.handles.find(h);
  if (it == w.handles.end()) return false;
  // Must come before the erase, which destroys the port and with it the lock that keeps another
  // owner from taking the name.
  remove_files(it->second);
  w.handles.erase(it);
  // Without these two steps, "chan" commands could pick a handle that is gone, and events for it
  // would stay queued.
  std::erase(w.accepted, h);
  std::erase_if(w.injected, [h](const InjectedEvent& e) { return e.target == h; });
  return true;
}

handle_t add_handle(Handle handle) {
  World& w = world();
  // Numbers only go up, so a stale handle does not come to mean a newer object.
  const handle_t h = w.next_handle++;
  w.handles.emplace(h, std::move(handle));
  return h;
}

bool take_fault(const char* call, int* error) {
  World& w = world();
  auto it = w.faults.find(call);
  if (it == w.faults.end()) return false;
  *error = it->second.error;
  // Each hit uses up one count: "fail accept -5 2" fails two calls to accept, and the third goes
  // through. *error is written only when a fault is taken.
  if (--it->second.count <= 0) w.faults.erase(it);
  return true;
}

// Called for the first port, whose name the socket takes. Any failure leaves the control socket
// invalid, which serve_control() treats as nothing to do; the port itself is unaffected.
void open_control(const std::string& port_name) {
  World& w = world();
  if (w.control.valid()) return;
  const std::string path = secure_path("ctl/" + port_name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return;
  std::strcpy(addr.sun_path, path.c_str());
  ::unlink(path.c_str());
  base::unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  w.control = std::move(fd);
  w.control_path = path;
}

void serve_control() {
  World& w = world();
  if (!w.control.valid() || Clock::now() < w.control_paused_until) return;
  // Runs every waiting command; the socket is non-blocking, so recvfrom fails and ends the loop
  // once the queue is empty.
  for (;;) {
    char text[512];
    sockaddr_un from{};
    socklen_t from_len = sizeof from;
    // The sender and the text are looked at first; then the datagram is taken with room for
    // descriptors beside it, which no command carries: they are let go.
    const ssize_t n = ::recvfrom(w.control.get(), text, sizeof text - 1, MSG_PEEK,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return;
    const base::ReceivedMessage taken =
        base::receive_message(w.control.get(), text, sizeof text - 1, MSG_DONTWAIT);
    if (taken.size < 0 && (taken.error == EMFILE || taken.error == ENFILE)) {
      // No room for what the datagram carries: it waits, unread, until a while has passed.
      w.control_paused_until = Clock::now() + kControlPause;
      return;
    }
    std::string command(text, static_cast<size_t>(n));
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
      command.pop_back();
    }
    const std::string answer = run_command(w, command);
    // A sender that bound no address has nothing beyond the family field, so it gets no answer.
    if (from_len > sizeof(sa_family_t)) {
      ::sendto(w.control.get(), answer.data(), answer.size(), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
}

size_t connection_bound() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  const size_t reserved =
      kOwnDescriptors + base::kMaxReleasing + kReleaseHold + base::kMaxPassedPerMessage + 1;
  // The comparison keeps the unsigned subtraction from wrapping; a limit below the reserve gives
  // 0, which the clamp raises to kMinConnections.
  const size_t room = limit.rlim_cur > reserved ? limit.rlim_cur - reserved : 0;
  return std::clamp(room, kMinConnections, kMaxConnections);
}

// Counts clients still pending at a port and accepted channels with an open descriptor. Channels
// that did not come from a port are left out.
size_t connections_held() {
  size_t held = 0;
  for (const auto& [h, handle] : world().handles) {
    if (const auto* port = std::get_if<Port>(&handle.object)) {
      held += port->pending.size();
    } else if (const auto& channel = std::get<Channel>(handle.object);
               channel.from_port && channel.fd.valid()) {
      ++held;
    }
  }
  return held;
}

bool close_idlest_channel() {
  std::vector<Channel*> idle;
  for (handle_t h : world().accepted) {
    Channel* channel = find_channel(h);
    // Only channels with no message waiting or in the application's hands qualify.
    if (channel != nullptr && channel->fd.valid() && !channel->hung_up &&
        channel->filled.empty() && channel->taken.empty()) {
      idle.push_back(channel);
    }
  }
  std::sort(idle.begin(), idle.end(),
            [](const Channel* a, const Channel* b) { return a->active < b->active; });
  for (Channel* channel : idle) {
    // A frame that has come is read, never closed unread.
    pollfd p{channel->fd.get(), POLLIN, 0};
    // A hung-up socket also polls as readable, so POLLIN spares a channel only when neither
    // POLLHUP nor POLLERR comes with it.
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0 &&
        (p.revents & (POLLHUP | POLLERR)) == 0) {
      continue;
    }
    // Shut down at once, so that its client sees the close; closed in the background.
    ::shutdown(channel->fd.get(), SHUT_RDWR);
    // Only the descriptor goes. The handle stays in the table, marked as hung up, until its owner
    // closes it, and connections_held() no longer counts it.
    channel->fd = base::passed_fd();
    channel->hung_up = true;
    return true;
  }
  return false;
}

std::string control(const std::string& command) { return run_command(world(), command); }

void reset() {
  World& w = world();
  // Files are unlinked first, since the assignment below destroys the handles along with the paths
  // and locks they hold.
  for (auto& [h, handle] : w.handles) remove_files(handle);
  if (!w.control_path.empty()) ::unlink(w.control_path.c_str());
  w = World{};
}

}  // namespace trusty::host
