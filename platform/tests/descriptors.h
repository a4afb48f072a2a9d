// Helpers for the tests of services that must outlast a lack of descriptors: a lowered limit,
// and a check that nothing spins while a wait lasts.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdlib>
#include <functional>
#include <set>

namespace platform_test {

// Lowers this process's descriptor limit so that exactly `more` descriptors can still be opened,
// and puts the limit back when it goes.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int more) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    std::set<int> open;
    if (DIR* dir = opendir("/proc/self/fd")) {
      const int own = dirfd(dir);
      while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
          open.insert(std::atoi(entry->d_name));
        }
      }
      closedir(dir);
    }
    // The limit bounds descriptor numbers: the lowest `more` free numbers stay usable.
    int limit = 0;
    for (int free = 0; free < more; ++limit) free += open.count(limit) == 0 ? 1 : 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Runs wait and tells whether this process spent less than half of the time it took on the
// CPU: a loop that looks again at once would spend nearly all of it.
inline bool waits_without_spinning(const std::function<void()>& wait) {
  const auto now = [](clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  const double cpu0 = now(CLOCK_PROCESS_CPUTIME_ID), real0 = now(CLOCK_MONOTONIC);
  wait();
  return now(CLOCK_PROCESS_CPUTIME_ID) - cpu0 < (now(CLOCK_MONOTONIC) - real0) / 2;
}

}  // namespace platform_test
