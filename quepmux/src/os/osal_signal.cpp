// The termination signals: the handler only posts a semaphore that the main thread waits on.
#include <signal.h>

#include <cerrno>

#include "os/osal.h"

namespace {

// The one signal record of the process.
struct SignalRec {
  OSAL_SemRec* sem;
  struct sigaction action;
};

SignalRec* g_signal = nullptr;

}  // namespace

int OSAL_signalInit() {
  if (g_signal != nullptr) return 0;
  auto* record = static_cast<SignalRec*>(OSAL_memCalloc(1, sizeof(SignalRec)));
  if (record == nullptr) return 0;
  record->sem = OSAL_semNew(0);
  if (record->sem == nullptr) {
    OSAL_memFree(record);
    return 0;
  }
  record->action.sa_handler = OSAL_signalPost;
  sigfillset(&record->action.sa_mask);
  record->action.sa_flags = 0;  // interrupted calls are not restarted
  g_signal = record;
  if (sigaction(SIGINT, &record->action, nullptr) != 0 ||
      sigaction(SIGTERM, &record->action, nullptr) != 0) {
    g_signal = nullptr;
    OSAL_semDelete(record->sem);
    OSAL_memFree(record);
    return 0;
  }
  return 1;
}

void OSAL_signalPost(int /*signal_number*/) {
  const int saved = errno;
  if (g_signal != nullptr) OSAL_semPost(g_signal->sem);
  errno = saved;
}

int OSAL_signalWait() {
  if (g_signal == nullptr) return 0;
  return OSAL_semWait(g_signal->sem, OSAL_WAIT_FOREVER);
}

int OSAL_signalFree() {
  if (g_signal == nullptr) return 0;
  SignalRec* record = g_signal;
  g_signal = nullptr;
  OSAL_semDelete(record->sem);
  OSAL_memFree(record);
  return 1;
}
