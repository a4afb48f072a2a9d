// Helpers for the tests of services that bound their clients: clients that connect and say
// nothing, whether the service closed a connection, a lowered descriptor limit, and a check that
// nothing spins while a wait lasts.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace htest {

// A sequenced-packet socket, not connected yet.
inline base::unique_fd seqpacket_socket(bool nonblocking = false) {
  return base::unique_fd(
      ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
}

// Connects fd to the socket at path; true when it is connected or queued.
inline bool connect_to(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A client that connects and says nothing.
inline base::unique_fd connect_silently(const std::string& path) {
  base::unique_fd fd = seqpacket_socket(true);
  if (!connect_to(fd.get(), path)) fd.reset();
  return fd;
}

// True when the other side closes the connection within the time.
inline bool closed_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, ms) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Lowers this process's descriptor limit so that exactly `more` descriptors can still be opened
// (the free numbers below the highest open one are taken by placeholders), and puts all back
// when it goes. A descriptor closed meanwhile frees its number for the next one.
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
    const int highest = open.empty() ? -1 : *open.rbegin();
    for (int fd = 0; fd < highest; ++fd) {
      if (open.count(fd) == 0)
        placeholders_.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + more);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
  std::vector<base::unique_fd> placeholders_;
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

}  // namespace htest
