/*
 * Switches the chip's two power lines by sending single requests to the power device. Every
 * request opens and closes the device anew, so no descriptor is kept between calls. Failures are
 * only logged, and callers get no result.
 */
#include "power.h"

#include "log.h"
#include "platform/handset_root.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skybridge {

void power_request(uint32_t request) {
  const std::string device = platform::handset_path("/dev/power_ctl");
  const int fd = platform::device_open(device.c_str(), O_RDWR);
  if (fd < 0) {
    logd("open %s failed (%s)", device.c_str(), std::strerror(errno));
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
    const uint32_t message[2] = {request, 0};
    if (send(fd, message, sizeof(message), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(message))) {
      logd("power_ctl 0x%x failed (%s)", request, std::strerror(errno));
    }
  } else if (ioctl(fd, request, 0) != 0) {
    // ENOTTY means that the node takes no control requests, so the request is recorded instead of
    // being logged as a failure.
    if (errno == ENOTTY) {
      char line[32];
      std::snprintf(line, sizeof(line), "0x%x 0", request);
      platform::record_side_effect("power_ctl", line);
    } else {
      logd("power_ctl 0x%x failed (%s)", request, std::strerror(errno));
    }
  }
  close(fd);
}

void power_ctl_a(int on) { power_request(on ? kPowerAOn : kPowerAOff); }

void power_ctl_b(int on) { power_request(on ? kPowerBOn : kPowerBOff); }

void power_on() {
  power_ctl_a(1);
  power_ctl_b(1);
}

// Switches off in the reverse order of power_on: B goes first, then A.
void power_off() {
  power_ctl_b(0);
  power_ctl_a(0);
}

}  // namespace skybridge
