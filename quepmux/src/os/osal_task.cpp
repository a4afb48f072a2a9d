#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "base/retry_eintr.h"
#include "os/osal.h"

namespace {

// Who releases a task record: the caller of OSAL_taskFree, or the thread when it ends after
// the record was given up while it still ran.
enum TaskState { TASK_RUNNING = 0, TASK_ENDED = 1, TASK_ORPHANED = 2 };

}  // namespace

struct OSAL_TaskRec {
  void* user;
  OSAL_TaskEntry entry;
  char name[32];
  pthread_t thread;
  int priority;
  int realtime;
  int has_thread;
  int state;
};

namespace {

void* task_body(void* arg) {
  OSAL_TaskRec* task = static_cast<OSAL_TaskRec*>(arg);
  const int tid = static_cast<int>(syscall(SYS_gettid));
  pthread_setname_np(pthread_self(), task->name);  // refused for names above 15 characters
  sched_param param{};
  param.sched_priority = task->priority;
  const int policy = task->realtime ? SCHED_FIFO : SCHED_OTHER;
  if (pthread_setschedparam(pthread_self(), policy, &param) != 0) {
    OSAL_log("Warning! task priority not set for task %s(%d) (run as root?)\n", task->name, tid);
  } else if (policy == SCHED_FIFO) {
    OSAL_log("Task %s(%d) is a real time task\n", task->name, tid);
  }
  void* result = task->entry(task->user);
  int expected = TASK_RUNNING;
  if (!std::atomic_ref<int>(task->state).compare_exchange_strong(expected, TASK_ENDED)) {
    OSAL_memFree(task);  // given up while running: the thread owns it now
  }
  return result;
}

}  // namespace

OSAL_TaskRec* OSAL_taskStart(const char* name, int priority, int /*stack_size*/,
                             OSAL_TaskEntry entry, void* user) {
  if (name == nullptr || entry == nullptr) return nullptr;
  auto* task = static_cast<OSAL_TaskRec*>(OSAL_memCalloc(1, sizeof(OSAL_TaskRec)));
  if (task == nullptr) return nullptr;
  task->user = user;
  task->entry = entry;
  OSAL_strCopyN(task->name, name, sizeof task->name);
  task->priority = priority;
  task->realtime = priority >= sched_get_priority_min(SCHED_FIFO) ? 1 : 0;
  task->state = TASK_RUNNING;
  // The termination signals are for the main thread, which waits for them.
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  const int created = pthread_create(&task->thread, nullptr, task_body, task);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (created != 0) {
    OSAL_memFree(task);
    return nullptr;
  }
  task->has_thread = 1;
  pthread_detach(task->thread);  // never joined: the thread runs on until it ends
  sched_yield();
  return task;
}

int OSAL_taskFree(OSAL_TaskRec* task) {
  if (task == nullptr || !task->has_thread) return 0;
  int expected = TASK_RUNNING;
  if (std::atomic_ref<int>(task->state).compare_exchange_strong(expected, TASK_ORPHANED)) {
    return 1;  // still running: its thread releases the record when it ends
  }
  OSAL_memFree(task);
  return 1;
}

int OSAL_sleepMs(uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  base::retry_eintr(
      [&] { return nanosleep(&left, &left); });  // on with what is left after a signal
  return 1;
}

int OSAL_timeNow(OSAL_TimeVal* now) {
  timeval tv{};
  if (now == nullptr || gettimeofday(&tv, nullptr) != 0) return 0;
  now->sec = tv.tv_sec;
  now->usec = tv.tv_usec;
  return 1;
}
