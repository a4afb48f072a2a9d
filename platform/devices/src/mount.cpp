/*
 * Plays a mount without asking the kernel for one: injected_failure picks the outcome, the call is
 * recorded with it, and the caller gets 0 or -1. Failed calls are recorded too.
 */
#include "platform/mount.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/handset_root.h"
#include "platform/injected_failure.h"
#include "platform/nodes.h"

namespace platform {

namespace {

// A field of the record: one word, so that the record stays one line with five fields.
std::string field(const char* text) {
  if (text == nullptr || *text == '\0') return "-";
  std::string shown = journal_bytes(text);
  // journal_bytes leaves spaces alone, so they are escaped here: "a b" becomes "a\x20b".
  for (size_t at = shown.find(' '); at != std::string::npos; at = shown.find(' ', at)) {
    shown.replace(at, 1, "\\x20");
  }
  return shown;
}

}  // namespace

int mount(const char* source, const char* target, const char* type, unsigned long flags,
          const void* data) {
  const int error = injected_failure("mount");
  char flag_text[24];
  std::snprintf(flag_text, sizeof(flag_text), "0x%lx", flags);
  const char* result = error == 0 ? "0" : strerrorname_np(error);
  record_side_effect("mount", field(source) + " " + field(target) + " " + field(type) + " " +
                                  flag_text + " " + field(static_cast<const char*>(data)) + " " +
                                  (result != nullptr ? result : "EIO"));
  if (error == 0) return 0;
  // Set after the recording, whose own file work could change errno.
  errno = error;
  return -1;
}

}  // namespace platform
