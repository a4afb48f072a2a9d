// Control requests on device nodes. A character device gets the real ioctl; a node that this
// host simulates (opened with device_open) is answered from its description:
// - the frame buffer ("/dev/graphics/fb0", a regular file that is the memory): the fixed and
//   variable screen information, a put or pan of the variable information (recorded as
//   "fb0 pan <yoffset> <bpp>" in "/.platform/display") and blanking ("fb0 blank <value>");
// - input devices ("/dev/input/eventN"): their name and absolute axes.
#pragma once

namespace platform {

// Returns what the request returns (0 or a positive value), or -1 with errno set.
int device_ioctl(int fd, unsigned long request, void* arg);

}  // namespace platform
