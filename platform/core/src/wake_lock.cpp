/*
 * Records wake lock requests as side effects of kind "wake_lock"; a null id or a failed record
 * gives -1, otherwise 0.
 */
#include "platform/wake_lock.h"

#include <string>

#include "platform/handset_root.h"

namespace platform {

int acquire_wake_lock(int lock, const char* id) {
  if (id == nullptr) return -1;
  return record_side_effect("wake_lock", "acquire " + std::to_string(lock) + " " + id) ? 0 : -1;
}

int release_wake_lock(const char* id) {
  if (id == nullptr) return -1;
  return record_side_effect("wake_lock", std::string("release ") + id) ? 0 : -1;
}

}  // namespace platform
