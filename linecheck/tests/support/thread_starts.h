// Thread starts that fail, as on a handset short of memory for thread stacks.
#pragma once

#include <pthread.h>

#include <optional>

namespace linecheck_test {

// While it lives, every thread the process starts with the default attributes (pthread_create
// without attributes, std::thread) fails (EAGAIN): the default stack is made larger than an
// address space holds. Threads already running (the peers, the input thread) go on.
class ThreadStartsFail {
 public:
  ThreadStartsFail();
  ~ThreadStartsFail();
  ThreadStartsFail(const ThreadStartsFail&) = delete;
  ThreadStartsFail& operator=(const ThreadStartsFail&) = delete;

 private:
  pthread_attr_t saved_;
};

// Runs a test page on a thread of its own with thread starts failing from its first drawing on
// (it is held there, by the drawing lock, until they fail) and waits up to 30 s for it to end:
// its button code, or nothing when it did not end by itself (it is then ended with the fail key).
std::optional<int> run_page_without_threads(int (*test)());

}  // namespace linecheck_test
