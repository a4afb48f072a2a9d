// The touch panel as the touch tests use it: the "Ts" device of the configuration, its axis
// ranges, one event at a time, and the fail key of a worker that cannot use the panel.
#pragma once

#include <atomic>

#include "base/unique_fd.h"
#include "platform/input.h"

namespace linecheck {

// Opens the configured "Ts" device and reads the maxima of its multi-touch X and Y axes (and their
// minima, when asked for). Returns the descriptor, or -1 (logged with the worker's name) when no
// panel is configured, it cannot be found or opened, or an axis cannot be read or has no positive
// maximum (the descriptor is then closed).
int touch_open(const char* worker, int* max_x, int* max_y, int* min_x = nullptr,
               int* min_y = nullptr);

// Waits up to 1 s for the panel and reads one event: 1 with an event, 0 after the wait ran out,
// -1 when nothing whole could be read. A panel that has hung up is closed and left empty
// (read_input_event): each later call then only waits its second, so the worker waits for the
// operator as with a panel that sends nothing.
int touch_next_event(const char* worker, base::unique_fd& panel, platform::input_event* event);

// A worker that could not use the panel: queues the fail key, again each second while the run
// flag stays set, so that a key queued before the page's wait began (and emptied by it) is not
// the only one.
void touch_fail_until_stopped(const std::atomic<int>& run);

}  // namespace linecheck
