/*
 * Records a scheduling request as a text line that holds the thread id and the policy's numeric
 * value.
 */
#include "platform/sched_policy.h"

#include "platform/handset_root.h"

#include <string>

extern "C" int set_sched_policy(int tid, SchedPolicy policy) {
  if (tid < 0) return -1;
  const std::string line = std::to_string(tid) + " " + std::to_string(static_cast<int>(policy));
  return platform::record_side_effect("sched_policy", line) ? 0 : -1;
}
