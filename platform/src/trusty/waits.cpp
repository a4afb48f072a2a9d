// Waits, cookies and closing handles.
#include <poll.h>

#include <cerrno>
#include <chrono>

#include "world.h"

namespace trusty {

using host::Handle;

namespace {

using Clock = std::chrono::steady_clock;

uint32_t events_of(Handle& handle) {
  if (auto* port = std::get_if<host::Port>(&handle.object)) return host::port_events(*port);
  return host::channel_events(std::get<host::Channel>(handle.object));
}

// Adds the descriptors a wait on the handle watches; false when the handle has none yet and
// must be looked at again soon (a connect waiting for its port).
bool add_fds(Handle& handle, std::vector<pollfd>* fds) {
  if (auto* port = std::get_if<host::Port>(&handle.object)) {
    fds->push_back({port->fd.get(), POLLIN, 0});
    for (const host::PendingClient& client : port->pending) {
      if (!client.greeted) fds->push_back({client.fd.get(), POLLIN, 0});
    }
    return true;
  }
  const auto& channel = std::get<host::Channel>(handle.object);
  if (channel.awaiting_port) return false;
  if (channel.hung_up) return true;
  // A channel whose buffers are all in use still hears a hang-up (POLLHUP needs no request).
  const bool full =
      !channel.connecting && channel.filled.size() + channel.taken.size() >= channel.bufs;
  fds->push_back({channel.fd.get(), static_cast<short>(full ? 0 : POLLIN), 0});
  return true;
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

// Polls the descriptors until something arrives or the deadline passes; false at the deadline.
// With soon set, it looks again after the port retry interval at the latest.
bool sleep_until_activity(std::vector<pollfd>& fds, bool soon, bool forever,
                          Clock::time_point deadline) {
  const host::World& w = host::world();
  if (w.control.valid()) fds.push_back({w.control.get(), POLLIN, 0});
  int ms = -1;
  if (!forever) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    ms = static_cast<int>(left.count());
  }
  if (soon && (ms < 0 || ms > host::kPortRetryMs)) ms = host::kPortRetryMs;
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
    const bool soon = !fds_of(&fds);
    if (!sleep_until_activity(fds, soon, forever, deadline)) {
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
  auto fds_of = [&](std::vector<pollfd>* fds) {
    auto it = w.handles.find(h);
    return it == w.handles.end() || add_fds(it->second, fds);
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
  auto fds_of = [&](std::vector<pollfd>* fds) {
    bool all = true;
    for (auto& [h, handle] : w.handles) all = add_fds(handle, fds) && all;
    return all;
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
