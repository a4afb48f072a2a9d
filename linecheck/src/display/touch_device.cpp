// The touch panel of the touch tests.
#include "display/touch_device.h"

#include <linux/input.h>
#include <unistd.h>

#include "core/config.h"
#include "core/input.h"
#include "core/log.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "platform/device_ioctl.h"

namespace linecheck {

namespace {

bool axis_range(int fd, int axis, int* minimum, int* maximum) {
  input_absinfo info{};
  if (platform::device_ioctl(fd, EVIOCGABS(axis), &info) < 0) return false;
  if (minimum != nullptr) *minimum = info.minimum;
  *maximum = info.maximum;
  // A maximum of 0 or below gives no scale to the screen.
  return info.maximum > 0;
}

}  // namespace

int touch_open(const char* worker, int* max_x, int* max_y, int* min_x, int* min_y) {
  const char* name = sensor_names[SENSOR_TS];
  const int fd = name[0] == '\0' ? -1 : get_sensor_name(name);
  if (fd < 0) {
    factory_log("%s: mmitest open %s tp fail\n", worker, name);
    return -1;
  }
  if (!axis_range(fd, ABS_MT_POSITION_X, min_x, max_x) ||
      !axis_range(fd, ABS_MT_POSITION_Y, min_y, max_y)) {
    factory_log("%s: mmitest can not get absinfo\n", worker);
    close(fd);
    return -1;
  }
  return fd;
}

int touch_next_event(const char* worker, base::unique_fd& panel, platform::input_event* event) {
  pollfd ready{panel.get(), POLLIN, 0};  // an empty panel (-1) is not polled: the wait runs out
  const int n = platform::poll(&ready, 1, 1000);
  if (n == 0) return 0;
  if (n < 0) return -1;
  return read_input_event(worker, panel, event) == 1 ? 1 : -1;
}

void touch_fail_until_stopped(const std::atomic<int>& run) {
  do {
    push_virtual_key(2);
    platform::sleep(1);
  } while (run != 0);
}

}  // namespace linecheck
