// Sensor workers that wait in the module's poll. Such a worker is stopped by clearing its
// running flag and interrupting its poll with a signal whose handler does nothing (installed
// without SA_RESTART, so the poll returns -EINTR); the worker then sees the cleared flag, logs
// that it was stopped and returns. The signal is repeated every 100 ms until the worker has
// ended, so a signal that lands just before the worker enters its poll is not lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace linecheck {

// The signal that interrupts a worker's poll.
extern const int worker_stop_signal;

// Installs the empty handler for worker_stop_signal (once per process).
void install_worker_stop_handler();
// The line a worker writes when it ends after being interrupted.
void log_worker_stopped(const char* worker);

class SensorWorker {
 public:
  SensorWorker() = default;
  ~SensorWorker() { stop(); }
  SensorWorker(const SensorWorker&) = delete;
  SensorWorker& operator=(const SensorWorker&) = delete;

  // Runs body on a thread of its own; false (logged with the starter's and the worker's names)
  // when the thread cannot be created: the worker then counts as ended.
  bool start(std::function<void()> body, const char* who, const char* name);
  // Interrupts the worker's waits until it has ended, then joins it. The caller has cleared
  // the worker's running flag first.
  void stop();
  // Waits for a worker that ends by itself.
  void join();
  // Waits at most `limit` (real time) for the worker to end by itself: true when it has.
  bool wait_ended(std::chrono::nanoseconds limit);

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_cond_;
  bool ended_ = false;
};

}  // namespace linecheck
