/*
 * Records each interface call as one line; a listed ifc_down failure sets errno and returns before
 * anything is recorded.
 */
#include "platform/ifc.h"

#include <cerrno>
#include <string>

#include "platform/handset_root.h"
#include "platform/injected_failure.h"

extern "C" {

int ifc_init() {
  platform::record_side_effect("ifc", "init");
  return 0;
}

int ifc_down(const char* name) {
  if (const int error = platform::injected_failure("ifc_down"); error != 0) {
    errno = error;
    return -1;
  }
  // A null name is recorded as "down " with nothing after it.
  platform::record_side_effect("ifc", std::string("down ") + (name != nullptr ? name : ""));
  return 0;
}

void ifc_close() { platform::record_side_effect("ifc", "close"); }

}  // extern "C"
