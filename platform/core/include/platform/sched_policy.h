// Scheduling groups of threads. This host changes nothing: each request is recorded as one line
// "<tid> <policy>" in ".platform/sched_policy" under the handset root.
#pragma once

enum SchedPolicy {
  SP_DEFAULT = -1,
  SP_BACKGROUND = 0,
  SP_FOREGROUND = 1,
  SP_SYSTEM = 2,
  SP_AUDIO_APP = 3,
  SP_AUDIO_SYS = 4,
};

extern "C" {
// Returns 0 when recorded, -1 for a negative tid or a failed record.
int set_sched_policy(int tid, SchedPolicy policy);
}
