// Runs a piece of a test in a child process whose descriptor limit is lowered, so that the limit
// never reaches the other tests' descriptors or threads.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace updater_test {

// Forks, lowers RLIMIT_NOFILE to limit in the child and runs body there; gives the child's exit
// status (body's result), or nothing when the child could not start, was killed, or had not
// ended within the time (it is killed then).
inline std::optional<int> in_child_with_descriptor_limit(rlim_t limit,
                                                         const std::function<int()>& body,
                                                         std::chrono::seconds within) {
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    rlimit lowered{};
    getrlimit(RLIMIT_NOFILE, &lowered);
    lowered.rlim_cur = limit;
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) _exit(125);
    _exit(body());
  }
  const auto deadline = std::chrono::steady_clock::now() + within;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace updater_test
