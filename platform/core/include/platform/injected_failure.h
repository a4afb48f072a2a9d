// Failures a test plays on the stand-ins. The file "/.platform/fail" below the handset root
// lists one call a line, "<call> [<ERRNO name>]" ("adf0.attach EALREADY", "mount EBUSY",
// "adf_list"); it is read afresh at every call, so a test may change it during a run.
#pragma once

#include <string_view>

namespace platform {

// The errno a listed call fails with (EIO when the line names none, or a name this host does
// not know), or 0 when the call is not listed (or there is no list, or no handset root).
int injected_failure(std::string_view call);

}  // namespace platform
