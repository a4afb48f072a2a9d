// The input side of the UI core (input.cpp): the event devices, the input thread with the
// trackball and touch tracking, and the key queue.
#pragma once

#include <vector>

namespace linecheck {

// Opens the event devices and starts the input thread.
void input_start();
// Stops the thread and closes the devices; the queue and touch records start afresh.
void input_stop();

// The keys queued now, oldest first (for tests: the queue is not changed).
std::vector<int> queued_keys();

}  // namespace linecheck
