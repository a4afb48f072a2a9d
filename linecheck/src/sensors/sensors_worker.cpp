/*
 * Runs a body on its own thread and records when it has returned. The wrapper around the body sets
 * ended_ under mutex_ and notifies, and both stop() and wait_ended() wait for that flag. Once
 * stop() or join() has returned, the same object can be started again.
 */
#include "sensors/sensors_worker.h"

#include <pthread.h>

#include <csignal>
#include <utility>

#include "core/log.h"
#include "core/thread_start.h"

namespace linecheck {

const int worker_stop_signal = SIGUSR1;

namespace {

// A real function is needed: with SIG_IGN the signal would be discarded and the poll would go on
// waiting.
void ignore_signal(int) {}

}  // namespace

void install_worker_stop_handler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the signal ends a waiting poll
    sigaction(worker_stop_signal, &action, nullptr);
  });
}

void log_worker_stopped(const char* worker) {
  factory_log("%s: receive signal %d , eng_receive_data_thread exit\n\n", worker,
              worker_stop_signal);
}

bool SensorWorker::start(std::function<void()> body, const char* who, const char* name) {
  // Comes before the thread exists, because the default action of SIGUSR1 ends the process.
  install_worker_stop_handler();
  ended_ = false;
  const bool started = start_thread(
      thread_,
      [this, body = std::move(body)] {
        body();
        std::lock_guard lock(mutex_);
        ended_ = true;
        ended_cond_.notify_all();
      },
      who, name);
  if (!started) ended_ = true;
  return started;
}

void SensorWorker::stop() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock lock(mutex_);
    while (!ended_) {
      // The handle stays valid even if the body has just returned, since the thread is joined only
      // below.
      pthread_kill(thread_.native_handle(), worker_stop_signal);
      ended_cond_.wait_for(lock, std::chrono::milliseconds(100), [this] { return ended_; });
    }
  }
  thread_.join();
}

bool SensorWorker::wait_ended(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_cond_.wait_for(lock, limit, [this] { return ended_; });
}

void SensorWorker::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace linecheck
