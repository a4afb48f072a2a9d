// The host's binder driver: the listening sockets of this process's services and their
// connections, served by the pool threads through one epoll set. Each socket is armed
// one-shot, so the packets of one connection are served one at a time, in order.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/unique_fd.h"
#include "binder/IBinder.h"

namespace android::binder_host {

class Driver {
 public:
  // The process's one driver (ProcessState's), kept until the process ends.
  static Driver& instance();
  Driver();

  // Serves connections to the listening socket with the binder.
  status_t add_service(base::unique_fd listener, const sp<IBinder>& binder);
  // Starts one more pool thread, when the pool is below its limit.
  void spawn_thread();
  // Serves on the calling thread; returns when the driver fails.
  void join();
  // The number of the next pool thread's name.
  unsigned next_thread_number();

 private:
  struct Entry {
    base::unique_fd fd;
    sp<IBinder> binder;
    bool listener;
  };

  void serve();
  void handle(const std::shared_ptr<Entry>& entry, uint32_t events);
  void accept_from(const Entry& listener);
  // False when the connection is to be dropped.
  bool serve_packet(const Entry& connection);
  status_t watch(const std::shared_ptr<Entry>& entry);
  void rearm(const Entry& entry);
  void drop(int fd);

  base::unique_fd epoll_;
  std::mutex mutex_;
  std::unordered_map<int, std::shared_ptr<Entry>> entries_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  unsigned thread_numbers_ = 0;
};

}  // namespace android::binder_host
