// The handset root: every fixed device path of the handset resolves below one directory on
// this host, named by the environment variable HANDSET_ROOT. When the variable is unset the
// path is used as it is, as on a handset.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Maps a fixed device path ("/productinfo/PCBAtest.txt", "/dev/ttyS2") under the handset root.
std::string handset_path(std::string_view device_path);

// The handset root itself ("" when HANDSET_ROOT is unset).
std::string handset_root();

// Records a side effect that this host does not carry out (a reboot, a scheduling change):
// appends one line to "/.platform/<what>" under the handset root, or writes it to standard
// error when there is no handset root. Returns false when the record could not be written.
bool record_side_effect(std::string_view what, std::string_view line);

// Opens a device node. A node that is a Unix socket on this host (a modem channel, a power
// device) is connected to with the peer's own kind: sequenced-packet, stream or datagram (a
// datagram connection is bound to an unnamed address first, so the peer can answer it); any
// other node is opened as a file with the given flags (a tty never becomes the controlling
// terminal: O_NOCTTY).
// Returns a descriptor, or -1 with errno set. The path is used as given: callers map fixed
// device paths with handset_path() first.
int device_open(const char* path, int flags);

// The path a descriptor was opened from with device_open, while it still refers to what was
// opened then; "" for any other descriptor. The device requests of this host's stand-ins use
// it to find a node's description.
std::string device_path(int fd);

// The description a test wrote for a device node below the handset root:
// "<root>/dev/graphics/fb0" is described by "<root>/.platform/dev/graphics/fb0.conf". Returns
// "" for a node outside the root.
std::string device_description_path(std::string_view node);

}  // namespace platform
