// Control requests on device nodes. A character device gets the real ioctl; a node that this
// host simulates (opened with device_open) is answered from its description or by its peer:
// - the frame buffer ("/dev/graphics/fb0", a regular file that is the memory): the fixed and
//   variable screen information, a put or pan of the variable information (recorded as
//   "fb0 pan <yoffset> <bpp>" in "/.platform/display") and blanking ("fb0 blank <value>");
// - input devices ("/dev/input/eventN"): their name and absolute axes;
// - request devices (any other socket: "/dev/fm", "/dev/sec-nfc", "/dev/rt5512"): the request
//   and its argument bytes go to the peer, which answers with the result and the argument
//   bytes as the driver leaves them (see device_io.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Returns what the request returns (0 or a positive value), or -1 with errno set. A request
// device gets the _IOC_SIZE(request) bytes at arg.
int device_ioctl(int fd, unsigned long request, void* arg);

// The same with the argument's size given by the caller (a driver record whose size the request
// code does not tell): a request device gets exactly arg_size bytes at arg and writes back as
// many. A character device gets the real ioctl with arg.
int device_ioctl(int fd, unsigned long request, void* arg, size_t arg_size);

// A request whose argument is a value, not a pointer: a request device gets it as 4 bytes,
// little-endian; a character device gets the real ioctl with the value.
int device_ioctl_value(int fd, unsigned long request, uint32_t value);

}  // namespace platform
