// The fake hardware modules and libraries of this build (sensors, Bluetooth, GPS, NFC, the
// test cameras, the fingerprint library), installed into a handset root where the program
// looks for them. Each plays its part over "<root>/dev/socket/hal-<name>".
#pragma once

#include <string>

#include "htest/handset_root.h"

namespace linecheck_test {

// Copies the fake named `fake` ("gps.default.so") to the device path, by default
// "/system/lib/hw/<fake>", creating its folders and replacing a file there.
void install_fake(const htest::HandsetRoot& root, const std::string& fake,
                  const std::string& device_path = {});

}  // namespace linecheck_test
