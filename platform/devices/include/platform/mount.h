// Mounting a file system. Nothing is mounted on this host: each call is recorded as one line
//   <source> <target> <type> 0x<flags> <data or -> <result>
// in ".platform/mount" under the handset root, the result 0 or the errno's name ("EBUSY"). A
// call fails only when "/.platform/fail" lists "mount" ("mount EBUSY" plays a file system that
// is already mounted, "mount EINVAL" a card without one). Paths are recorded as given.
#pragma once

namespace platform {

// Returns 0, or -1 with errno set. `data` is the file system's option text, or null.
int mount(const char* source, const char* target, const char* type, unsigned long flags,
          const void* data);

}  // namespace platform
