// The branches of device_ioctl, one per simulated family. Each gets the descriptor, the path it
// was opened from and the request, and answers like the driver would (-1 with errno set).
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Frame-buffer requests ('F') on a regular file standing in for the frame-buffer memory.
int fb_request(int fd, const std::string& node, unsigned long request, void* arg);

// Input-device requests ('E') on a socket standing in for an event device: name, absolute axes
// and the EV_ABS capability bits.
int input_request(const std::string& node, unsigned long request, void* arg);

// Requests on a request device (a socket whose peer plays the driver): size argument bytes go
// to the peer and come back with the result.
int request_device_ioctl(int fd, unsigned long request, void* arg, size_t size);

}  // namespace platform
