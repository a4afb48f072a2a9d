// The input side of the UI core (input.cpp): the event devices, the input thread with the
// trackball and touch tracking, and the key queue.
#pragma once

#include <vector>

#include "base/unique_fd.h"
#include "platform/input.h"

namespace linecheck {

// Opens the event devices and starts the input thread.
void input_start();
// Stops the thread and closes the devices; the queue and touch records start afresh.
void input_stop();

// The keys queued now, oldest first (for tests: the queue is not changed).
std::vector<int> queued_keys();

// Reads one event of an input device a test's worker holds (poll found it ready): 1 with a whole
// event, -1 when nothing whole was read. A device that has hung up (the end of its data, a
// failed read other than EAGAIN/EINTR) is closed, logged with the worker's name ("<who>: input
// device fd = N closed[…]") and left empty (-1, which a poll passes over), and 0 is returned:
// the worker no longer reads it instead of finding it ready again at once.
int read_input_event(const char* who, base::unique_fd& device, platform::input_event* event);

}  // namespace linecheck
