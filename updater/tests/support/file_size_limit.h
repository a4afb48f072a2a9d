// A full disk for the writes of this process: while a FileSizeLimit lives, a write beyond the
// given size of a file fails with EFBIG (SIGXFSZ is ignored); the limit and the signal's
// disposition are restored when it goes.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace updater_test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    if (set_) setrlimit(RLIMIT_FSIZE, &saved_);
    if (previous_ != SIG_ERR) signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Whether the limit is in force.
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_ERR;
  bool set_ = false;
};

}  // namespace updater_test
