/*
 * Derives the program's time from the host's clocks with one recorded origin and a scale factor.
 * Readings go through program_ns, which multiplies the host time elapsed since the origin. Waits
 * go the other way: real_ns or host_deadline divides the span, and the host's own call then does
 * the blocking. Both directions share the one Origin behind origin_mutex, so a deadline computed
 * from a reading is only meaningful until restart_program_clock takes a new origin.
 */
#include "platform/clock.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

constexpr int64_t kNanos = 1'000'000'000;
constexpr int kMaxScale = 1'000'000;

int64_t to_ns(const timespec& t) { return int64_t{t.tv_sec} * kNanos + t.tv_nsec; }

timespec to_timespec(int64_t ns) {
  // Host calls reject a timespec with negative fields, so a negative count becomes zero.
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / kNanos), static_cast<long>(ns % kNanos)};
}

int64_t host_ns(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return to_ns(t);
}

// Accepts digits only: "20" gives 20, while "2.5", "-3", "0" and anything above kMaxScale give 1.
int read_scale() {
  const char* text = std::getenv("HANDSET_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1;
  int64_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 1;
    n = n * 10 + (*p - '0');
    // Testing inside the loop stops a long run of digits before n can overflow.
    if (n > kMaxScale) return 1;
  }
  return n >= 1 ? static_cast<int>(n) : 1;
}

// The program's clocks start equal to the host's and then run `scale` times as fast.
struct Origin {
  int scale = 1;
  int64_t monotonic = 0;  // host monotonic time at the start
  int64_t realtime = 0;   // host wall time at the start
};

std::mutex origin_mutex;

Origin take_origin() {
  return Origin{read_scale(), host_ns(CLOCK_MONOTONIC), host_ns(CLOCK_REALTIME)};
}

// The caller must hold origin_mutex for as long as it uses the reference, because
// restart_program_clock overwrites the object in place.
Origin& origin_locked() {
  static Origin origin = take_origin();
  return origin;
}

// Returns a copy, so callers calculate without the lock and still see a scale and start times that
// belong together.
Origin origin() {
  std::lock_guard lock(origin_mutex);
  return origin_locked();
}

// The clocks start with the program, not at its first look at the time.
[[maybe_unused]] const bool started = (origin(), true);

bool is_wall(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

bool is_scaled(clockid_t clock) {
  return is_wall(clock) || clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_COARSE ||
         clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_BOOTTIME;
}

int64_t program_ns(clockid_t clock) {
  const Origin o = origin();
  // Wall time also advances by the monotonic clock, so a step of the host's wall clock after the
  // start does not reach the program. With scale 20, three real seconds after the start both
  // program clocks stand 60 s past their origin.
  const int64_t elapsed = (host_ns(CLOCK_MONOTONIC) - o.monotonic) * o.scale;
  return (is_wall(clock) ? o.realtime : o.monotonic) + elapsed;
}

// The division drops the remainder, so a span shorter than the scale in nanoseconds becomes 0.
int64_t real_ns(int64_t program) { return program / origin().scale; }

// The host monotonic deadline at which a program-time deadline on `clock` falls.
timespec host_deadline(clockid_t clock, const timespec& deadline) {
  // A deadline already past leaves 0, which makes the host deadline "now" and lets the wait time
  // out at once. With scale 20, a deadline 20 s ahead falls one real second from now.
  int64_t left = to_ns(deadline) - program_ns(clock);
  if (left < 0) left = 0;
  return to_timespec(host_ns(CLOCK_MONOTONIC) + real_ns(left));
}

}  // namespace

int time_scale() { return origin().scale; }

void restart_program_clock() {
  std::lock_guard lock(origin_mutex);
  // Elapsed time starts again from zero here, so readings taken before the restart do not compare
  // with later ones.
  origin_locked() = take_origin();
}

int clock_gettime(clockid_t clock, timespec* now) {
  // Clocks outside the scaled set, such as the CPU-time clocks, pass straight through with the
  // host's result and errno.
  if (!is_scaled(clock)) return ::clock_gettime(clock, now);
  *now = to_timespec(program_ns(clock));
  return 0;
}

int64_t monotonic_ms() { return program_ns(CLOCK_MONOTONIC) / 1'000'000; }

int gettimeofday(timeval* now) {
  const int64_t ns = program_ns(CLOCK_REALTIME);
  now->tv_sec = static_cast<time_t>(ns / kNanos);
  now->tv_usec = static_cast<suseconds_t>(ns % kNanos / 1000);
  return 0;
}

time_t time(time_t* now) {
  const time_t t = static_cast<time_t>(program_ns(CLOCK_REALTIME) / kNanos);
  if (now != nullptr) *now = t;
  return t;
}

int nanosleep(const timespec* duration, timespec* left) {
  // The range check must come before the conversion: going through nanoseconds would turn a
  // tv_nsec of 1,500,000,000 into a valid 1.5 s, and the host would no longer refuse it.
  if (duration == nullptr || duration->tv_sec < 0 || duration->tv_nsec < 0 ||
      duration->tv_nsec >= kNanos) {
    errno = EINVAL;
    return -1;
  }
  const timespec real = to_timespec(real_ns(to_ns(*duration)));
  timespec real_left{};
  const int rc = ::nanosleep(&real, &real_left);
  // The host reports real time left, so it is scaled back up: 0.4 s left at scale 20 is reported
  // as 8 s.
  if (rc != 0 && left != nullptr) *left = to_timespec(to_ns(real_left) * origin().scale);
  return rc;
}

unsigned sleep(unsigned seconds) {
  const timespec program{static_cast<time_t>(seconds), 0};
  timespec left{};
  // The qualification is needed: timespec is a global type, so argument-dependent lookup would
  // also find the host's nanosleep and make the call ambiguous.
  if (platform::nanosleep(&program, &left) == 0) return 0;
  // Rounds up, so a sleep interrupted with 7.2 s left returns 8, and a fraction of a second is not
  // reported as a finished sleep.
  return static_cast<unsigned>(left.tv_sec + (left.tv_nsec > 0 ? 1 : 0));
}

int usleep(useconds_t microseconds) {
  const timespec program = to_timespec(int64_t{microseconds} * 1000);
  return platform::nanosleep(&program, nullptr);
}

int poll(pollfd* fds, nfds_t count, int timeout_ms) {
  if (timeout_ms < 0) return ::ppoll(fds, count, nullptr, nullptr);
  // ppoll takes nanoseconds, which scaled time-outs need: 10 ms at scale 20 is 0.5 ms, less than
  // poll's whole milliseconds can express.
  const timespec real = to_timespec(real_ns(int64_t{timeout_ms} * 1'000'000));
  return ::ppoll(fds, count, &real, nullptr);
}

int select(int nfds, fd_set* readable, fd_set* writable, fd_set* errors, timeval* timeout) {
  if (timeout == nullptr) return ::select(nfds, readable, writable, errors, nullptr);
  const int64_t program = int64_t{timeout->tv_sec} * kNanos + int64_t{timeout->tv_usec} * 1000;
  const int64_t real = real_ns(program);
  timeval host{static_cast<time_t>(real / kNanos),
               static_cast<suseconds_t>(real % kNanos / 1000)};
  const int rc = ::select(nfds, readable, writable, errors, &host);
  // Relies on Linux's select, which writes the time not slept back into its time-out argument.
  const int64_t left = (int64_t{host.tv_sec} * kNanos + int64_t{host.tv_usec} * 1000) *
                       origin().scale;
  timeout->tv_sec = static_cast<time_t>(left / kNanos);
  timeout->tv_usec = static_cast<suseconds_t>(left % kNanos / 1000);
  return rc;
}

int cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                   const timespec* deadline) {
  // Follows the pthread convention: the error number is the return value and errno is left alone.
  if (deadline == nullptr || deadline->tv_nsec < 0 || deadline->tv_nsec >= kNanos) return EINVAL;
  const timespec host = host_deadline(clock, *deadline);
  // Whichever program clock the deadline was on, the wait runs on the host's monotonic clock,
  // where host_deadline has placed it.
  return ::pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &host);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline) {
  return cond_clockwait(cond, mutex, CLOCK_REALTIME, deadline);
}

int sem_timedwait(sem_t* sem, const timespec* deadline) {
  if (deadline == nullptr || deadline->tv_nsec < 0 || deadline->tv_nsec >= kNanos) {
    errno = EINVAL;
    return -1;
  }
  const timespec host = host_deadline(CLOCK_REALTIME, *deadline);
  return ::sem_clockwait(sem, CLOCK_MONOTONIC, &host);
}

unsigned alarm(unsigned seconds) {
  const int64_t real = real_ns(int64_t{seconds} * kNanos);
  itimerval wanted{};
  wanted.it_value.tv_sec = static_cast<time_t>(real / kNanos);
  wanted.it_value.tv_usec = static_cast<suseconds_t>(real % kNanos / 1000);
  // A non-zero alarm never becomes "no alarm" by the scaling.
  if (seconds > 0 && wanted.it_value.tv_sec == 0 && wanted.it_value.tv_usec == 0) {
    wanted.it_value.tv_usec = 1;
  }
  itimerval before{};
  if (setitimer(ITIMER_REAL, &wanted, &before) != 0) return 0;
  const int64_t left = (int64_t{before.it_value.tv_sec} * kNanos +
                        int64_t{before.it_value.tv_usec} * 1000) * origin().scale;
  // Rounds up, so an earlier alarm with 0.6 program seconds left returns 1 rather than 0, which
  // would mean that none was pending.
  return static_cast<unsigned>((left + kNanos - 1) / kNanos);
}

std::chrono::nanoseconds real_duration(std::chrono::nanoseconds program) {
  return std::chrono::nanoseconds(real_ns(program.count()));
}

}  // namespace platform
