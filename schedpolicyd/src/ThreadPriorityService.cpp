/*
 * Turns transaction 1 into a scheduling change for one thread. onTransact checks the interface
 * token, reads pid, tid and priority in the order they were written, and passes them on.
 * applyThreadPriority then makes every check before it touches the thread, taking the caller's
 * identity from the binder thread state.
 */
#include "ThreadPriorityService.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include "binder/IPCThreadState.h"
#include "binder/Parcel.h"
#include "platform/sched_policy.h"

namespace schedpolicyd {

int ThreadPriorityService::applyThreadPriority(int32_t pid, int32_t tid, int32_t prio) {
  const android::IPCThreadState* caller = android::IPCThreadState::self();
  if (caller->getCallingUid() != kMediaUid) return -1;
  // One unsigned comparison covers both ends: 3 gives 2 and passes, while 0 wraps to 4294967295
  // and is refused, as are negative values.
  if (static_cast<uint32_t>(prio) - 1 > 2) return -1;
  // 0 would name the service's own calling thread, and a negative id no thread at all.
  if (pid <= 0 || tid <= 0) return -1;
  // A process's main thread has tid equal to pid, so only other threads need the lookup under
  // /proc.
  if (tid != pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/status", pid, tid);
    if (access(path, F_OK) != 0) return -1;
  }
  set_sched_policy(tid, caller->getCallingPid() == pid ? SP_AUDIO_SYS : SP_AUDIO_APP);
  sched_param param{};
  param.sched_priority = prio;
  return sched_setscheduler(tid, SCHED_FIFO, &param) == 0 ? 0 : -1;
}

android::status_t ThreadPriorityService::dump(int /*fd*/,
                                              const std::vector<android::String16>& /*args*/) {
  return android::NO_ERROR;
}

android::status_t ThreadPriorityService::onTransact(uint32_t code, const android::Parcel& data,
                                                    android::Parcel* reply, uint32_t flags) {
  if (code != APPLY_THREAD_PRIORITY) return BBinder::onTransact(code, data, reply, flags);
  if (!data.checkInterface(this)) return android::PERMISSION_DENIED;
  const int32_t pid = data.readInt32();
  const int32_t tid = data.readInt32();
  const int32_t prio = data.readInt32();
  applyThreadPriority(pid, tid, prio);
  return android::NO_ERROR;
}

}  // namespace schedpolicyd
