/*
 * Counting semaphores on the heap, shared by the threads of this process. A state mark, set once
 * sem_init has succeeded, is checked before each wait, post or delete.
 */
#include <semaphore.h>
#include <sys/time.h>

#include <cerrno>

#include "os/osal.h"

struct OSAL_SemRec {
  sem_t sem;
  int state;  // 1 valid
};

namespace {

constexpr int SEM_VALID = 1;

bool sem_usable(const OSAL_SemRec* sem) {
  return sem != nullptr && (sem->state == SEM_VALID || sem->state == 2);
}

}  // namespace

OSAL_SemRec* OSAL_semNew(unsigned initial_count) {
  auto* sem = static_cast<OSAL_SemRec*>(OSAL_memCalloc(1, sizeof(OSAL_SemRec)));
  if (sem == nullptr) return nullptr;
  if (sem_init(&sem->sem, 0, initial_count) != 0) {
    OSAL_memFree(sem);
    return nullptr;
  }
  sem->state = SEM_VALID;
  return sem;
}

int OSAL_semDelete(OSAL_SemRec* sem) {
  if (!sem_usable(sem)) return 0;
  if (sem_destroy(&sem->sem) != 0) return 0;
  sem->state = 0;
  OSAL_memFree(sem);
  return 1;
}

// Both fractions are below one second, so one carry is enough: 10 s 900000 us plus 1250 ms gives
// 11 s and 1150000000 ns, which becomes 12 s and 150000000 ns.
void OSAL_semDeadline(const OSAL_TimeVal& now, uint32_t milliseconds, timespec* deadline) {
  deadline->tv_sec = now.sec + milliseconds / 1000;
  long nsec = now.usec * 1000L + static_cast<long>(milliseconds % 1000) * 1000000L;
  if (nsec >= 1000000000L) {
    deadline->tv_sec += 1;
    nsec -= 1000000000L;
  }
  deadline->tv_nsec = nsec;
}

// Zero milliseconds only tries, OSAL_WAIT_FOREVER has no deadline, and other values become an
// absolute time of day, as sem_timedwait expects. A result of 0 means no count was taken.
int OSAL_semWait(OSAL_SemRec* sem, uint32_t milliseconds) {
  if (!sem_usable(sem)) return 0;
  if (milliseconds == 0) return sem_trywait(&sem->sem) == 0 ? 1 : 0;
  if (milliseconds == OSAL_WAIT_FOREVER) return sem_wait(&sem->sem) == 0 ? 1 : 0;
  OSAL_TimeVal now{};
  if (!OSAL_timeNow(&now)) return 0;
  timespec deadline{};
  OSAL_semDeadline(now, milliseconds, &deadline);
  return sem_timedwait(&sem->sem, &deadline) == 0 ? 1 : 0;
}

int OSAL_semPost(OSAL_SemRec* sem) {
  if (!sem_usable(sem)) return 0;
  return sem_post(&sem->sem) == 0 ? 1 : 0;
}
