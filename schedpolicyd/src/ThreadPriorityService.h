// The scheduling policy service: lets the media process (user id 1013) put one thread under
// real-time FIFO scheduling at priority 1 to 3 and into the audio scheduling group.
#pragma once

#include <sys/types.h>

#include "ISchedulingPolicyService.h"

namespace schedpolicyd {

// The one caller the service serves: the media process's user id.
constexpr uid_t kMediaUid = 1013;

class ThreadPriorityService : public BnSchedulingPolicyService {
 public:
  ThreadPriorityService() = default;

  // Checks the caller, the priority and that tid is a thread of pid; sets the thread's group
  // (audio-system when the caller names its own process, else audio-app) and its policy.
  int applyThreadPriority(int32_t pid, int32_t tid, int32_t prio) override;
  // Writes nothing.
  android::status_t dump(int fd, const std::vector<android::String16>& args) override;

 protected:
  ~ThreadPriorityService() override = default;
  // Code 1: -1 for a wrong interface token, else 0 whatever the request's outcome, with an
  // empty reply. Other codes: the binder base.
  android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                               uint32_t flags) override;
};

}  // namespace schedpolicyd
