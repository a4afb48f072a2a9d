// The binder state of the process: its registered services and the pool of threads that
// serve their transactions. The pool grows while every thread is busy, to at most
// kMaxThreads threads, the main thread counted when it joins.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "utils/RefBase.h"

namespace android {

namespace binder_host {
class Driver;
}

class ProcessState : public virtual RefBase {
 public:
  static constexpr size_t kMaxThreads = 16;

  // The one instance, made on first use and never destroyed (pool threads may still wait on
  // it while the process exits).
  static sp<ProcessState> self();

  // Starts the first pool thread (once).
  void startThreadPool();
  // Names the calling thread as a binder thread of this process ("binder:<pid>_<n>").
  void giveThreadPoolName();

  // This host's transport, for the binder library itself.
  binder_host::Driver& driver() { return *driver_; }

 private:
  ProcessState();
  ~ProcessState() override;

  std::unique_ptr<binder_host::Driver> driver_;
  std::once_flag started_;
};

}  // namespace android
