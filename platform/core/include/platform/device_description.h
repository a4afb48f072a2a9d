// The description of a simulated device node that a test writes before the program starts:
// "key=value" lines ("xres=720", "abs=53 0 1079"); a key may repeat.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct DeviceDescription {
  std::vector<std::pair<std::string, std::string>> entries;

  // The first value of `key`, or none.
  std::optional<std::string> value(std::string_view key) const;
  // The first value of `key` as a whole decimal number, or none (missing or not a number).
  std::optional<long long> number(std::string_view key) const;
  // Every value of `key`, in order.
  std::vector<std::string> values(std::string_view key) const;
};

// Reads the description file at `path`; none when it cannot be read.
std::optional<DeviceDescription> read_device_description(const std::string& path);

}  // namespace platform
