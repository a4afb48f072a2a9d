// Requests to the secure kernel's devices. On this host they go to the peer that serves
// "<root>/secure/kernel"; the argument's size and direction come from a table of the known
// (device, request) pairs (platform/trusty/README.md).
#pragma once

#include <cstddef>
#include <cstdint>

namespace trusty {

// The length of the key that the eFuse device burns as the KCE (device 4, request 1): the
// device takes that many bytes from the argument.
inline constexpr size_t KCE_LEN = 16;

// 0 on success; the device's result, ERR_INVALID_ARGS for an unknown pair, ERR_NOT_FOUND
// when there is no secure kernel, ERR_IO when it is lost during the call.
int ioctl(uint32_t device, uint32_t request, void* arg);

}  // namespace trusty
