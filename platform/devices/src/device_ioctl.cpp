/*
 * Routes a control request either to a simulated device or to the kernel's ioctl. simulated()
 * examines the descriptor once, and the three entry points choose by its file type and by whether
 * it has a recorded node path. Only the first overload looks at the request's type letter; the
 * other two send requests for a simulated socket straight to its peer.
 */
#include "platform/device_ioctl.h"

#include <sys/ioctl.h>
#include <sys/stat.h>

#include "base/endian.h"
#include "device_requests.h"
#include "platform/handset_root.h"

namespace platform {

namespace {

// The simulated node behind a descriptor opened with device_open, or "" for anything else.
struct Simulated {
  struct stat st {};
  std::string node;
};

Simulated simulated(int fd) {
  Simulated s;
  // The node stays empty when fstat fails, so the caller falls through to the real ioctl, which
  // reports the bad descriptor.
  if (fstat(fd, &s.st) != 0) return s;
  if (!S_ISCHR(s.st.st_mode)) s.node = device_path(fd);  // a character device is real
  return s;
}

}  // namespace

int device_ioctl(int fd, unsigned long request, void* arg) {
  const Simulated s = simulated(fd);
  if (!s.node.empty()) {
    switch (_IOC_TYPE(request)) {
      case 'F':  // frame buffer
        if (S_ISREG(s.st.st_mode)) return fb_request(fd, s.node, request, arg);
        // An 'F' request on a socket is not lost: it leaves the switch and goes to the peer below.
        break;
      case 'E':  // input devices, answered from their description
        if (S_ISSOCK(s.st.st_mode)) return input_request(s.node, request, arg);
        break;
      default:
        break;
    }
    if (S_ISSOCK(s.st.st_mode)) return request_device_ioctl(fd, request, arg, _IOC_SIZE(request));
  }
  return ioctl(fd, request, arg);
}

int device_ioctl(int fd, unsigned long request, void* arg, size_t arg_size) {
  const Simulated s = simulated(fd);
  if (!s.node.empty() && S_ISSOCK(s.st.st_mode)) {
    return request_device_ioctl(fd, request, arg, arg_size);
  }
  return ioctl(fd, request, arg);
}

int device_ioctl_value(int fd, unsigned long request, uint32_t value) {
  const Simulated s = simulated(fd);
  if (!s.node.empty() && S_ISSOCK(s.st.st_mode)) {
    uint8_t bytes[4];
    base::store_le32(bytes, value);
    return request_device_ioctl(fd, request, bytes, sizeof bytes);
  }
  return ioctl(fd, request, static_cast<unsigned long>(value));
}

}  // namespace platform
