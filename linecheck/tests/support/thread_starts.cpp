/*
 * Makes thread creation fail by enlarging the process-wide default stack size, and runs a test
 * page under that condition. The page's own thread must start before the failure is switched on,
 * and the drawing lock holds the page back in between.
 */
#include "thread_starts.h"

#include <chrono>
#include <cstddef>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/graphics.h"
#include "page_test.h"

namespace linecheck_test {

ThreadStartsFail::ThreadStartsFail() {
  // The old defaults are saved before anything changes, since the destructor puts them back for
  // the whole process.
  if (pthread_getattr_default_np(&saved_) != 0) throw std::runtime_error("default attributes");
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  // Three quarters of the address space: no mapping of a 32- or 64-bit process can be that large.
  pthread_attr_setstacksize(&huge, std::numeric_limits<std::size_t>::max() / 4 * 3);
  const int set = pthread_setattr_default_np(&huge);
  pthread_attr_destroy(&huge);
  if (set != 0) throw std::runtime_error("huge default stack");
}

ThreadStartsFail::~ThreadStartsFail() {
  pthread_setattr_default_np(&saved_);
  pthread_attr_destroy(&saved_);
}

std::optional<int> run_page_without_threads(int (*test)()) {
  std::future<int> page;
  std::optional<ThreadStartsFail> starts_fail;
  {
    // Holding the lock closes the gap between the two steps: std::async needs a working thread
    // start, yet the page must not get past its first drawing until starts fail.
    const std::lock_guard hold(linecheck::gr_lock());
    page = std::async(std::launch::async, test);
    starts_fail.emplace();
  }
  const FailKeyOnExit ends(page);
  const bool ended = page.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Thread starts work again before the guard ends a page that is still waiting. The future is
  // declared first and so destroyed last; its destructor blocks until the page has returned.
  starts_fail.reset();
  if (!ended) return std::nullopt;
  return page.get();
}

}  // namespace linecheck_test
