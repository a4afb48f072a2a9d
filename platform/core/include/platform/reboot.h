// Reboot and power-off requests. This host carries none of them out: each is recorded as one
// line "<cmd> <flags> <argument>" in ".platform/reboot" under the handset root, and the process
// goes on.
#pragma once

#define ANDROID_RB_RESTART 0xDEAD0001
#define ANDROID_RB_POWEROFF 0xDEAD0002
#define ANDROID_RB_RESTART2 0xDEAD0003

#define ANDROID_RB_FLAG_NO_SYNC 0x1
#define ANDROID_RB_FLAG_NO_REMOUNT_RO 0x2

extern "C" {
// Returns 0 when the request was recorded, -1 otherwise.
int android_reboot(unsigned cmd, int flags, const char* arg);
}
