// Whether the tests run under a user-mode emulator (scripts/test-armhf sets HANDSET_EMULATED).
// A test that needs what the emulator cannot give skips there with the reason, and still runs
// natively.
#pragma once

#include <string>

namespace htest {

// The emulator's name ("qemu-arm"), or empty when the tests run natively.
std::string emulator();

// The reason to skip a test that needs `what`, or empty when the tests run natively:
// "qemu-arm cannot give <what>".
std::string emulator_lacks(const std::string& what);

}  // namespace htest
