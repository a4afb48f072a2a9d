// A message loop on a thread of its own, named after the looper (so the name shows in
// /proc/<pid>/task/*/comm). Work posted to it runs on that thread, one item at a time, in the
// order posted.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/stagefright/MediaErrors.h"
#include "utils/RefBase.h"

namespace android {

inline constexpr int32_t PRIORITY_DEFAULT = 0;

class ALooper : public RefBase {
 public:
  ALooper();

  // The thread's name (at most 15 characters show); set it before start. Default "ALooper".
  void setName(const char* name);
  const std::string& getName() const { return name_; }

  // Starts the thread. Running on the calling thread is not supported on this host
  // (INVALID_OPERATION), nor is a second start. The priority is accepted and left as it is.
  status_t start(bool runOnCallingThread = false, bool canCallJava = false,
                 int32_t priority = PRIORITY_DEFAULT);
  // Ends the thread; work not yet run is dropped. From the looper's own thread it returns at
  // once and the thread ends after the running item. INVALID_OPERATION when not running.
  status_t stop();

  // Queues work for the looper's thread; false when the looper is not running.
  bool post(std::function<void()> work);
  // True on the looper's own thread.
  bool onLooperThread() const;

 protected:
  ~ALooper() override;

 private:
  struct Queue;
  static void run(const std::shared_ptr<Queue>& queue);

  std::string name_ = "ALooper";
  mutable std::mutex mutex_;  // guards queue_ and thread_: post() comes from any thread
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

}  // namespace android
