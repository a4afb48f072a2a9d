// Power control of the chip through its power driver "/dev/power_ctl".
#pragma once

#include <cstdint>

namespace skybridge {

inline constexpr uint32_t kPowerAOn = 0x7A01;
inline constexpr uint32_t kPowerAOff = 0x7A02;
inline constexpr uint32_t kPowerBOn = 0x7A04;
inline constexpr uint32_t kPowerBOff = 0x7A05;
inline constexpr uint32_t kPowerBootReady = 0x7A09;

// Opens the power device read-write, sends one request with argument 0 and closes it. A device
// node that is a Unix socket on this host gets the request as one 8-byte message {u32 request,
// u32 argument} in host byte order; a node that takes no control requests (a plain file on this
// host) has the request recorded as the side effect "power_ctl".
void power_request(uint32_t request);

void power_ctl_a(int on);
void power_ctl_b(int on);
void power_on();
void power_off();

}  // namespace skybridge
