// Input event devices ("/dev/input/eventN"). On this host each device is a sequenced-packet
// socket whose peer sends one 16-byte record per packet, in the handset's layout below (not the
// host's 24-byte one). What the program asks about a device (its name, its absolute axes) is
// answered by platform::device_ioctl from the description "<root>/.platform/dev/input/eventN.conf":
// "name=<device name>" and one "abs=<code> <min> <max>" line per absolute axis.
#pragma once

#include <cstdint>

namespace platform {

// The handset's input event record: little-endian, 16 bytes.
struct input_event {
  int32_t seconds;
  int32_t microseconds;
  uint16_t type;
  uint16_t code;
  int32_t value;
};
static_assert(sizeof(input_event) == 16, "the handset's input record is 16 bytes");

inline constexpr unsigned kInputEventSize = sizeof(input_event);

}  // namespace platform
