/*
 * Reports the emulator named by HANDSET_EMULATED; both functions return an empty string when it is
 * unset or empty.
 */
#include "htest/emulation.h"

#include <cstdlib>

namespace htest {

std::string emulator() {
  const char* name = std::getenv("HANDSET_EMULATED");
  return name == nullptr ? std::string() : std::string(name);
}

std::string emulator_lacks(const std::string& what) {
  const std::string name = emulator();
  return name.empty() ? std::string() : name + " cannot give " + what;
}

}  // namespace htest
