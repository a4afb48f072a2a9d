// Reading and writing device nodes that drivers answer packet by packet. On this host a request
// device ("/dev/fm", "/dev/sec-nfc", "/dev/rt5512") is a sequenced-packet socket at the node,
// opened with device_open, whose peer plays the driver:
//   program -> peer: 'W' + the bytes of one write (at most 64 KiB);
//                    'I' + uint32 request (LE) + the argument bytes (device_ioctl);
//   peer -> program: 'R' + bytes the driver has for reading, queued in order;
//                    'A' + int32 result (LE; >= 0 the request's return, -4095 … -1 = -errno,
//                    lower: EIO) + exactly the argument bytes as the driver leaves them
//                    (another length: EIO).
// A read and a request may wait on two threads at once: each packet goes to the waiter of its
// kind. A closed connection reads 0 (after what was queued) and fails requests with EIO.
// Any other descriptor (a file, a character device) gets the plain read and write.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform {

// Takes up to n bytes of the oldest 'R' payload; the rest of that payload stays for the next
// read. Waits at most timeout_ms of program time (-1: no limit; ETIMEDOUT). Returns the bytes
// taken, 0 when the peer has closed, or -1 with errno set.
ssize_t device_read(int fd, void* buf, size_t n, int timeout_ms);

// Sends the n bytes as one write. Returns n, or -1 with errno set (EIO when the peer has gone,
// EMSGSIZE past 64 KiB).
ssize_t device_write(int fd, const void* buf, size_t n);

}  // namespace platform
