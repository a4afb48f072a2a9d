// Wake locks. This host keeps the system awake anyway: each call is recorded as one line in
// ".platform/wake_lock" under the handset root, "acquire <type> <id>" or "release <id>".
#pragma once

namespace platform {

enum { PARTIAL_WAKE_LOCK = 1, FULL_WAKE_LOCK = 2 };

// Returns 0 when recorded, -1 otherwise (no id, or the record could not be written).
int acquire_wake_lock(int lock, const char* id);
int release_wake_lock(const char* id);

}  // namespace platform
