// The program's clock. On this host HANDSET_TIME_SCALE=N (a whole number >= 1, default 1) makes
// the program's wall and monotonic clocks run N times as fast from its start, and every sleep,
// poll/select time-out, timed wait and alarm last its duration / N: with N = 20 a 20 s wait takes
// one real second. Peers (tests, stand-ins) run in real time. A program reaches time only
// through these calls; with N = 1 they are the host's own.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>

namespace platform {

// N, read from the environment on first use.
int time_scale();
// Reads HANDSET_TIME_SCALE again and starts the program's clocks anew from the host's (for tests
// that change the scale within one process).
void restart_program_clock();

// The program's time. CLOCK_REALTIME and CLOCK_MONOTONIC (and their variants) run scaled; any
// other clock is the host's.
int clock_gettime(clockid_t clock, timespec* now);
// The program's monotonic time in milliseconds.
int64_t monotonic_ms();
int gettimeofday(timeval* now);
time_t time(time_t* now);

// Sleeps for program time; an interrupted sleep reports the program time left, as the host's do.
unsigned sleep(unsigned seconds);
int usleep(useconds_t microseconds);
int nanosleep(const timespec* duration, timespec* left);

// Waits with a time-out in program time. select() leaves the program time left in *timeout.
int poll(pollfd* fds, nfds_t count, int timeout_ms);
int select(int nfds, fd_set* readable, fd_set* writable, fd_set* errors, timeval* timeout);

// Timed waits to a deadline on the program's CLOCK_REALTIME (as the host's defaults read it).
// cond_clockwait takes a deadline on either program clock. Results as the host's calls.
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline);
int cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                   const timespec* deadline);
int sem_timedwait(sem_t* sem, const timespec* deadline);

// Delivers SIGALRM after program seconds; returns the program seconds left of an earlier alarm.
unsigned alarm(unsigned seconds);

// The real time that a span of program time takes (for waits on std:: primitives).
std::chrono::nanoseconds real_duration(std::chrono::nanoseconds program);

}  // namespace platform
