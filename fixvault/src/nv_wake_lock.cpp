#include "nv_wake_lock.h"

#include <cstdlib>

#include "platform/handset_root.h"

namespace {

// Leaves a plain path as it is and single-quotes any other, so that no character of the
// path can change what the shell does.
std::string shell_word(std::string_view text) {
  bool plain = !text.empty();
  for (const char c : text) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '_' || c == '-' || c == '.';
    if (!safe) plain = false;
  }
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

void run_shell(const std::string& command) {
  // The outcome is not looked at: a wake lock that cannot be taken does not stop the daemon.
  const int status = std::system(command.c_str());
  (void)status;
}

}  // namespace

std::string nv_wake_lock_command(std::string_view device_path) {
  return "echo nvitem_work >" + shell_word(platform::handset_path(device_path));
}

void nv_take_wake_lock() { run_shell(nv_wake_lock_command("/sys/power/wake_lock")); }

void nv_drop_wake_lock() { run_shell(nv_wake_lock_command("/sys/power/wake_unlock")); }
