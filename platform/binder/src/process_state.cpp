/*
 * Holds the one per-process object that owns the binder driver, starts a pool thread at most once
 * through it and names threads from the driver's counter.
 */
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "binder/ProcessState.h"
#include "driver.h"

namespace android {

sp<ProcessState> ProcessState::self() {
  static ProcessState* const process = [] {
    auto* made = new ProcessState();
    made->incStrong(&process);  // the process's own reference, never dropped
    return made;
  }();
  return process;
}

ProcessState::ProcessState() : driver_(std::make_unique<binder_host::Driver>()) {}

ProcessState::~ProcessState() = default;

void ProcessState::startThreadPool() {
  std::call_once(started_, [this] { driver_->spawn_thread(); });
}

void ProcessState::giveThreadPoolName() {
  std::string name =
      "binder:" + std::to_string(getpid()) + "_" + std::to_string(driver_->next_thread_number());
  // pthread_setname_np refuses a longer name instead of cutting it: binder:12345_12 just fits, and
  // a further digit would be dropped.
  name.resize(std::min<size_t>(name.size(), 15));  // the kernel's limit for thread names
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace android
