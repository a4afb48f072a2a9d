/*
 * Passes requests on a real character device to the kernel, and answers frame buffer requests on a
 * regular file and input requests on a socket from the node's path.
 */
#include "platform/device_ioctl.h"

#include <sys/ioctl.h>
#include <sys/stat.h>

#include "device_requests.h"
#include "platform/handset_root.h"

namespace platform {

int device_ioctl(int fd, unsigned long request, void* arg) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  if (S_ISCHR(st.st_mode)) return ioctl(fd, request, arg);

  const std::string node = device_path(fd);
  if (!node.empty()) {
    switch (_IOC_TYPE(request)) {
      case 'F':  // frame buffer
        if (S_ISREG(st.st_mode)) return fb_request(fd, node, request, arg);
        break;
      case 'E':  // input devices, answered from their description
        if (S_ISSOCK(st.st_mode)) return input_request(node, request, arg);
        break;
      default:
        break;
    }
  }
  // Any other pairing of request and file type gets the kernel's own result and errno.
  return ioctl(fd, request, arg);
}

}  // namespace platform
