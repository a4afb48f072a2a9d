// The input-device branch of device_ioctl: the name, absolute-axis and EV_ABS capability
// requests, answered from the node's description ("name=", "abs=<code> <min> <max>").
#include "device_requests.h"

#include "platform/device_description.h"
#include "platform/handset_root.h"

#include <linux/input.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

namespace platform {

namespace {

struct Axis {
  int min = 0;
  int max = 0;
};

// The axis `code` of the description, or none when no well-formed "abs=" line names it.
std::optional<Axis> find_axis(const DeviceDescription& d, unsigned code) {
  for (const std::string& line : d.values("abs")) {
    std::istringstream in(line);
    long long c = 0, min = 0, max = 0;
    if (!(in >> c >> min >> max) || c < 0 || c > ABS_MAX) continue;
    if (static_cast<unsigned>(c) == code) {
      return Axis{static_cast<int>(min), static_cast<int>(max)};
    }
  }
  return std::nullopt;
}

int fail(int err) {
  errno = err;
  return -1;
}

int get_name(const DeviceDescription& d, void* arg, size_t size) {
  const std::optional<std::string> name = d.value("name");
  if (!name) return fail(ENOENT);
  // As the driver does: the name and its NUL, cut to the caller's size.
  const size_t n = std::min(name->size() + 1, size);
  std::memcpy(arg, name->c_str(), n);
  return static_cast<int>(n);
}

int get_abs_bits(const DeviceDescription& d, void* arg, size_t size) {
  uint8_t bits[(ABS_MAX + 1) / 8] = {};
  for (unsigned code = 0; code <= ABS_MAX; ++code) {
    if (find_axis(d, code)) {
      bits[code / 8] |= static_cast<uint8_t>(1u << (code % 8));
    }
  }
  const size_t n = std::min(sizeof bits, size);
  std::memcpy(arg, bits, n);
  return static_cast<int>(n);
}

int get_abs(const DeviceDescription& d, unsigned code, void* arg) {
  const std::optional<Axis> axis = find_axis(d, code);
  if (!axis) return fail(EINVAL);
  input_absinfo info{};
  info.minimum = axis->min;
  info.maximum = axis->max;
  std::memcpy(arg, &info, sizeof info);
  return 0;
}

}  // namespace

int input_request(const std::string& node, unsigned long request, void* arg) {
  if (arg == nullptr) return fail(EFAULT);
  const std::optional<DeviceDescription> d = read_device_description(device_description_path(node));
  if (!d) return fail(ENOTTY);
  const unsigned nr = _IOC_NR(request);
  const size_t size = _IOC_SIZE(request);
  if (_IOC_DIR(request) != _IOC_READ) return fail(ENOTTY);
  if (nr == _IOC_NR(EVIOCGNAME(0))) return get_name(*d, arg, size);
  if (nr == _IOC_NR(EVIOCGBIT(EV_ABS, 0))) return get_abs_bits(*d, arg, size);
  if (nr >= _IOC_NR(EVIOCGABS(0)) && nr <= _IOC_NR(EVIOCGABS(ABS_MAX)) &&
      size == sizeof(input_absinfo)) {
    return get_abs(*d, nr - _IOC_NR(EVIOCGABS(0)), arg);
  }
  return fail(ENOTTY);
}

}  // namespace platform
