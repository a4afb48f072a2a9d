// Kernel nodes (class attributes under /sys and the like). A node is a file, or on this host a
// live node: a Unix socket at the node's path whose peer plays the driver. Paths are used as
// given: callers map fixed paths with handset_path() first.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// One read of at most max bytes from offset 0. A live node is connected to, and the read takes
// the peer's next packet (0 when the peer closes first; EIO when none comes within 2 s).
// Returns the byte count, or -1 with errno set (ENOENT for a missing node).
ssize_t read_node(const char* path, void* buf, size_t max);

// Writes len bytes: a file is truncated and written (never created: ENOENT when missing); a
// live node gets them as one packet. Each successful write appends "<path> <bytes>" to
// ".platform/sysfs", the bytes escaped as journal_bytes() does. Returns len, or -1 with errno.
ssize_t write_node(const char* path, const void* bytes, size_t len);

// Bytes as a journal shows them: 0x20-0x7E (but '\') as they are, others as "\xhh".
std::string journal_bytes(std::string_view bytes);

}  // namespace platform
