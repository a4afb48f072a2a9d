// Restarts a system call that a signal interrupted: for calls that return -1 and set errno,
// retry_eintr(call) makes the call again for as long as it fails with EINTR, and returns the
// first other result, with errno as that call left it.
//
//   const ssize_t n = base::retry_eintr([&] { return ::read(fd, buf, size); });
//
// A call whose arguments say how long to wait (poll, a timed wait) waits its whole time again
// after a signal; where a deadline matters, recompute it in a loop of your own instead.
#pragma once

#include <cerrno>
#include <concepts>
#include <type_traits>

namespace base {

template <typename Call>
  requires std::invocable<Call&> && std::is_integral_v<std::invoke_result_t<Call&>>
std::invoke_result_t<Call&> retry_eintr(Call&& call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace base
