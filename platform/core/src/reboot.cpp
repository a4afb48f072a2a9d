/*
 * Writes a reboot request as one text line, the command in hexadecimal, and records it; a null
 * argument adds nothing after the flags.
 */
#include "platform/reboot.h"

#include "platform/handset_root.h"

#include <cstdio>
#include <string>

extern "C" int android_reboot(unsigned cmd, int flags, const char* arg) {
  char head[48];
  std::snprintf(head, sizeof(head), "0x%X %d ", cmd, flags);
  std::string line(head);
  if (arg != nullptr) line += arg;
  return platform::record_side_effect("reboot", line) ? 0 : -1;
}
