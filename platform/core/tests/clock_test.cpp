/*
 * Checks that waits, clocks and alarms follow the time scale in HANDSET_TIME_SCALE. Each test sets
 * a scale through the fixture, which also restarts the program clock, and then compares program
 * time with std::chrono::steady_clock, which the scale does not touch. The scale is process-wide
 * state, so the teardown removes it and restarts the clock again before the next test.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

class ScaledClock : public ::testing::Test {
 protected:
  void use_scale(const char* n) {
    setenv("HANDSET_TIME_SCALE", n, 1);
    platform::restart_program_clock();
  }
  void TearDown() override {
    unsetenv("HANDSET_TIME_SCALE");
    platform::restart_program_clock();
  }
  // Whole milliseconds, rounded down: 3 s and 250,900,000 ns give 3250.
  static int64_t program_ms(clockid_t clock) {
    timespec t{};
    platform::clock_gettime(clock, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
  }
};

// Text that is empty, zero, negative, followed by other characters or too large for an int falls
// back to 1, which means unscaled time.
TEST_F(ScaledClock, ScaleIsAWholeNumberOrOne) {
  const struct {
    const char* text;
    int scale;
  } cases[] = {{"50", 50}, {"1", 1}, {"", 1}, {"0", 1}, {"-3", 1}, {"2x", 1}, {"99999999999", 1}};
  for (const auto& c : cases) {
    use_scale(c.text);
    EXPECT_EQ(platform::time_scale(), c.scale) << '"' << c.text << '"';
  }
}

// A program second at N = 50 takes 20 real milliseconds; the bounds leave room for a busy host.
constexpr auto kAtLeast = 15ms;
// One program second is 1000 / 50 = 20 ms. The lower bound catches a wait that returns at once,
// the upper one a wait that takes the full unscaled second.
constexpr auto kAtMost = 500ms;

// Nothing ever wakes these waits: the pipe is not written to, the semaphore not posted and the
// conditions not signalled. Running out of time is the expected end of each one.
TEST_F(ScaledClock, EveryWaitOfOneProgramSecondShrinksAndTheClocksMoveOneSecond) {
  use_scale("50");
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  sem_t sem;
  sem_init(&sem, 0, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);

  // The deadline is absolute and has to come from the program clock. At scale 50 that clock gains
  // 49 seconds on the host in each real second, so a deadline taken from the host could already
  // have passed.
  auto one_second_from_now = [](clockid_t clock) {
    timespec t{};
    platform::clock_gettime(clock, &t);
    t.tv_sec += 1;
    return t;
  };
  const struct {
    const char* name;
    std::function<void()> wait;
  } waits[] = {
      {"sleep", [] { EXPECT_EQ(platform::sleep(1), 0u); }},
      {"usleep", [] { EXPECT_EQ(platform::usleep(1'000'000), 0); }},
      {"nanosleep",
       [] {
         const timespec one{1, 0};
         EXPECT_EQ(platform::nanosleep(&one, nullptr), 0);
       }},
      {"poll",
       [&] {
         pollfd p{pipe_fds[0], POLLIN, 0};
         EXPECT_EQ(platform::poll(&p, 1, 1000), 0);
       }},
      {"select",
       [&] {
         fd_set set;
         FD_ZERO(&set);
         FD_SET(pipe_fds[0], &set);
         timeval t{1, 0};
         EXPECT_EQ(platform::select(pipe_fds[0] + 1, &set, nullptr, nullptr, &t), 0);
         // On Linux select writes the time left back into the timeval, so after a timeout no whole
         // second may remain.
         EXPECT_EQ(t.tv_sec, 0);
       }},
      {"condition variable",
       [&] {
         const timespec deadline = one_second_from_now(CLOCK_REALTIME);
         pthread_mutex_lock(&mutex);
         EXPECT_EQ(platform::pthread_cond_timedwait(&cond, &mutex, &deadline), ETIMEDOUT);
         pthread_mutex_unlock(&mutex);
       }},
      {"condition variable, monotonic deadline",
       [&] {
         const timespec deadline = one_second_from_now(CLOCK_MONOTONIC);
         pthread_mutex_lock(&mutex);
         EXPECT_EQ(platform::cond_clockwait(&cond, &mutex, CLOCK_MONOTONIC, &deadline),
                   ETIMEDOUT);
         pthread_mutex_unlock(&mutex);
       }},
      {"semaphore",
       [&] {
         const timespec deadline = one_second_from_now(CLOCK_REALTIME);
         EXPECT_EQ(platform::sem_timedwait(&sem, &deadline), -1);
         EXPECT_EQ(errno, ETIMEDOUT);
       }},
      {"std::condition_variable",
       [] {
         std::mutex m;
         std::condition_variable cv;
         std::unique_lock lock(m);
         // The standard library waits in real time, so the program second is converted first, to
         // 20 ms at this scale.
         EXPECT_EQ(cv.wait_for(lock, platform::real_duration(1s)), std::cv_status::timeout);
       }},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    const int64_t wall_before = program_ms(CLOCK_REALTIME);
    const int64_t mono_before = program_ms(CLOCK_MONOTONIC);
    const time_t seconds_before = platform::time(nullptr);
    const auto start = steady::now();
    w.wait();
    const auto real = steady::now() - start;
    EXPECT_GE(real, kAtLeast);
    EXPECT_LE(real, kAtMost);
    EXPECT_GE(program_ms(CLOCK_MONOTONIC) - mono_before, 1000);
    EXPECT_GE(program_ms(CLOCK_REALTIME) - wall_before, 1000);
    // Whole seconds are enough here: if at least one full second passes, as from 10.9 to 11.9, the
    // truncated values also differ by at least 1.
    EXPECT_GE(platform::time(nullptr) - seconds_before, 1);
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  sem_destroy(&sem);
}

TEST_F(ScaledClock, ProgramWallTimeStartsAtTheHostsAndTimevalAgrees) {
  use_scale("20");
  const time_t host = std::time(nullptr);
  // The two reads may fall on either side of a second boundary, hence the tolerance of 1. At scale
  // 20 a program second lasts 50 ms, so the comparison has to follow the restart closely.
  EXPECT_LE(std::abs(platform::time(nullptr) - host), 1);
  timeval tv{};
  platform::gettimeofday(&tv);
  EXPECT_LE(std::abs(tv.tv_sec - platform::time(nullptr)), 1);
  // Other clocks are the host's.
  timespec cpu{};
  EXPECT_EQ(platform::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu), 0);
  EXPECT_LT(cpu.tv_sec, 60);
}

std::atomic<bool> alarmed{false};

TEST_F(ScaledClock, AlarmRingsAfterProgramSecondsAndReportsWhatWasLeft) {
  use_scale("50");
  struct sigaction action{};
  action.sa_handler = [](int) { alarmed = true; };
  struct sigaction before{};
  sigaction(SIGALRM, &action, &before);

  EXPECT_EQ(platform::alarm(100), 0u);  // two real seconds
  // A new alarm replaces the pending one and returns its remaining program seconds. More than 90
  // of 100 left allows about 200 real milliseconds between the two calls.
  const unsigned left = platform::alarm(1);
  EXPECT_GT(left, 90u);
  EXPECT_LE(left, 100u);
  const auto start = steady::now();
  while (!alarmed && steady::now() - start < 2s) pause();
  EXPECT_TRUE(alarmed);
  EXPECT_LE(steady::now() - start, kAtMost);
  EXPECT_EQ(platform::alarm(0), 0u);
  sigaction(SIGALRM, &before, nullptr);
}

TEST_F(ScaledClock, WithoutAScaleTheWaitsAreTheHosts) {
  use_scale("1");
  const auto start = steady::now();
  // poll ignores a negative descriptor, so this is a plain 50 ms wait.
  pollfd none{-1, 0, 0};
  EXPECT_EQ(platform::poll(&none, 1, 50), 0);
  EXPECT_GE(steady::now() - start, 45ms);
  EXPECT_EQ(platform::real_duration(3s), 3s);
}

}  // namespace
