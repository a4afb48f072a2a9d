// Starting the program's threads. A thread that cannot be created (the system lacks the
// resources: EAGAIN) is logged by these helpers with the starter's and the thread's names
// ("<who>: mmitest create <name> thread failed.[errno][text][line]"), and the starter goes on
// without it: a test page whose worker cannot start records a failure.
#pragma once

#include <pthread.h>

#include <functional>
#include <thread>

namespace linecheck {

// Starts body on a new thread held by `thread`; false (logged, errno set) when it cannot.
bool start_thread(std::thread& thread, std::function<void()> body, const char* who,
                  const char* name);
// The same for a thread nobody joins.
bool start_detached(std::function<void()> body, const char* who, const char* name);
// pthread_create(thread, nullptr, body, arg), checked; false (logged, errno set) when the
// thread cannot be created, and *thread is then not to be joined.
bool start_pthread(pthread_t* thread, void* (*body)(void*), void* arg, const char* who,
                   const char* name);

}  // namespace linecheck
