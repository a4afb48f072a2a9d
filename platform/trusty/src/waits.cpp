// Waits, cookies and closing handles.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "world.h"

namespace trusty {

using host::Handle;

namespace {

using host::Clock;

uint32_t events_of(Handle& handle) {
  if (auto* port = std::get_if<host::Port>(&handle.object)) return host::port_events(*port);
  return host::channel_events(std::get<host::Channel>(handle.object));
}

// Adds the descriptors a wait on the handle watches, and brings *wake_by forward to when the
// handle must be looked at again even if nothing arrives (a connect waiting for its port, a
// HELLO limit, a port's pause in accepting).
void add_fds(Handle& handle, std::vector<pollfd>* fds, Clock::time_point* wake_by) {
  if (auto* port = std::get_if<host::Port>(&handle.object)) {
    if (Clock::now() >= port->paused_until) fds->push_back({port->fd.get(), POLLIN, 0});
    for (const host::PendingClient& client : port->pending) {
      if (!client.greeted) fds->push_back({client.fd.get(), POLLIN, 0});
    }
    *wake_by = std::min(*wake_by, host::port_deadline(*port));
    return;
  }
  const auto& channel = std::get<host::Channel>(handle.object);
  if (channel.awaiting_port) {
    *wake_by = std::min(*wake_by, Clock::now() + std::chrono::milliseconds(host::kPortRetryMs));
    return;
  }
  if (channel.hung_up) return;
  // A channel whose buffers are all in use still hears a hang-up (POLLHUP needs no request).
  const bool full =
      !channel.connecting && channel.filled.size() + channel.taken.size() >= channel.bufs;
  fds->push_back({channel.fd.get(), static_cast<short>(full ? 0 : POLLIN), 0});
}

// An injected event for the target (any target when it is INVALID_IPC_HANDLE), removed.
bool take_injected(handle_t target, uevent_t* event) {
  host::World& w = host::world();
  for (auto it = w.injected.begin(); it != w.injected.end(); ++it) {
    auto handle = w.handles.find(it->target);
    if (handle == w.handles.end() || (target != INVALID_IPC_HANDLE && it->target != target)) {
      continue;
    }
    *event = {it->reported_as, it->bits, handle->second.cookie};
    w.injected.erase(it);
    return true;
  }
  return false;
}

// Milliseconds from now until a time (at least 0); -1 for Clock::time_point::max().
int ms_until(Clock::time_point t) {
  if (t == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

// Polls the descriptors until something arrives, wake_by comes or the deadline passes; false
// at the deadline.
bool sleep_until_activity(std::vector<pollfd>& fds, Clock::time_point wake_by, bool forever,
                          Clock::time_point deadline) {
  const host::World& w = host::world();
  if (w.control.valid()) {
    if (Clock::now() >= w.control_paused_until) {
      fds.push_back({w.control.get(), POLLIN, 0});
    } else {
      wake_by = std::min(wake_by, w.control_paused_until);
    }
  }
  if (!forever && Clock::now() >= deadline) return false;
  const int ms = ms_until(forever ? wake_by : std::min(wake_by, deadline));
  if (::poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR) return false;
  return forever || Clock::now() < deadline;
}

// The shared loop of wait and wait_any: the control socket first, then injected faults and
// events, then what the handles have.
template <typename Check, typename Fds>
int wait_loop(const char* call, uint32_t timeout_msecs, Check check, Fds fds_of) {
  const bool forever = timeout_msecs == INFINITE_TIME;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_msecs);
  for (;;) {
    host::serve_control();
    int error = 0;
    if (host::take_fault(call, &error)) return error;
    const int result = check();
    if (result <= 0) return result;
    std::vector<pollfd> fds;
    Clock::time_point wake_by = Clock::time_point::max();
    fds_of(&fds, &wake_by);
    if (!sleep_until_activity(fds, wake_by, forever, deadline)) {
      const int last = check();
      return last <= 0 ? last : ERR_TIMED_OUT;
    }
  }
}

}  // namespace

int wait(handle_t h, uevent_t* event, uint32_t timeout_msecs) {
  if (event == nullptr) return ERR_INVALID_ARGS;
  host::World& w = host::world();
  // 1: nothing yet, 0: event filled, negative: error.
  auto check = [&]() -> int {
    auto it = w.handles.find(h);
    if (it == w.handles.end()) return ERR_INVALID_ARGS;
    if (take_injected(h, event)) return NO_ERROR;
    const uint32_t bits = events_of(it->second);
    if (bits == IPC_HANDLE_POLL_NONE) return 1;
    *event = {h, bits, it->second.cookie};
    return NO_ERROR;
  };
  auto fds_of = [&](std::vector<pollfd>* fds, Clock::time_point* wake_by) {
    auto it = w.handles.find(h);
    if (it != w.handles.end()) add_fds(it->second, fds, wake_by);
  };
  return wait_loop("wait", timeout_msecs, check, fds_of);
}

int wait_any(uevent_t* event, uint32_t timeout_msecs) {
  if (event == nullptr) return ERR_INVALID_ARGS;
  host::World& w = host::world();
  auto check = [&]() -> int {
    if (w.handles.empty()) return ERR_NOT_FOUND;
    if (take_injected(INVALID_IPC_HANDLE, event)) return NO_ERROR;
    // Start after the handle reported last, so that a busy handle cannot starve the others.
    auto start = w.handles.upper_bound(w.last_reported);
    for (size_t i = 0; i < w.handles.size(); ++i, ++start) {
      if (start == w.handles.end()) start = w.handles.begin();
      const uint32_t bits = events_of(start->second);
      if (bits != IPC_HANDLE_POLL_NONE) {
        *event = {start->first, bits, start->second.cookie};
        w.last_reported = start->first;
        return NO_ERROR;
      }
    }
    return 1;
  };
  auto fds_of = [&](std::vector<pollfd>* fds, Clock::time_point* wake_by) {
    for (auto& [h, handle] : w.handles) add_fds(handle, fds, wake_by);
  };
  return wait_loop("wait_any", timeout_msecs, check, fds_of);
}

int set_cookie(handle_t h, void* cookie) {
  int error = 0;
  if (host::take_fault("set_cookie", &error)) return error;
  auto it = host::world().handles.find(h);
  if (it == host::world().handles.end()) return ERR_INVALID_ARGS;
  it->second.cookie = cookie;
  return NO_ERROR;
}

int close(handle_t h) { return host::drop_handle(h) ? NO_ERROR : ERR_INVALID_ARGS; }

}  // namespace trusty
