#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "media/stagefright/foundation/ALooper.h"

namespace android {

// Shared by the looper and its thread, so that the thread may outlive the looper object when
// the looper is stopped (or dropped) from its own thread.
struct ALooper::Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> work;
  bool stopping = false;
  std::thread::id thread_id;
};

ALooper::ALooper() = default;

ALooper::~ALooper() { stop(); }

void ALooper::setName(const char* name) { name_ = name ? name : ""; }

status_t ALooper::start(bool runOnCallingThread, bool /*canCallJava*/, int32_t /*priority*/) {
  std::lock_guard guard(mutex_);
  if (runOnCallingThread || queue_) return INVALID_OPERATION;
  auto queue = std::make_shared<Queue>();
  const std::string thread_name = name_.substr(0, 15);
  std::unique_lock lock(queue->mutex);
  thread_ = std::thread([queue] { run(queue); });
  // Named here, so the name shows as soon as start returns.
  pthread_setname_np(thread_.native_handle(), thread_name.c_str());
  queue->thread_id = thread_.get_id();
  queue_ = std::move(queue);
  return OK;
}

status_t ALooper::stop() {
  std::shared_ptr<Queue> queue;
  std::thread thread;
  {
    std::lock_guard guard(mutex_);
    if (!queue_) return INVALID_OPERATION;
    queue = std::move(queue_);
    thread = std::move(thread_);
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue->mutex);
    queue->stopping = true;
    dropped.swap(queue->work);
  }
  queue->wake.notify_all();
  dropped.clear();
  if (std::this_thread::get_id() == thread.get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
  return OK;
}

bool ALooper::post(std::function<void()> work) {
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard guard(mutex_);
    queue = queue_;
  }
  if (!queue) return false;
  {
    std::lock_guard lock(queue->mutex);
    if (queue->stopping) return false;
    queue->work.push_back(std::move(work));
  }
  queue->wake.notify_one();
  return true;
}

bool ALooper::onLooperThread() const {
  std::lock_guard guard(mutex_);
  return queue_ && std::this_thread::get_id() == queue_->thread_id;
}

void ALooper::run(const std::shared_ptr<Queue>& queue) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->wake.wait(lock, [&] { return queue->stopping || !queue->work.empty(); });
    if (queue->stopping) return;
    std::function<void()> item = std::move(queue->work.front());
    queue->work.pop_front();
    lock.unlock();
    item();
    item = nullptr;  // whatever the work held goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace android
