/*
 * Scans the failure list for the first line whose first word equals the call and turns its second
 * word into an errno value; a list that cannot be opened counts as empty.
 */
#include "platform/injected_failure.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/handset_root.h"

namespace platform {

namespace {

int errno_by_name(const std::string& name) {
  for (int e = 1; e < 4096; ++e) {
    const char* n = strerrorname_np(e);
    // strerrorname_np returns null for numbers without a name, so gaps in the range are stepped
    // over.
    if (n != nullptr && name == n) return e;
  }
  return EIO;
}

}  // namespace

int injected_failure(std::string_view call) {
  if (handset_root().empty()) return 0;
  std::ifstream list(handset_path("/.platform/fail"));
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string name;
    std::string error;
    if (!(fields >> name) || name != call) continue;
    return fields >> error ? errno_by_name(error) : EIO;
  }
  return 0;
}

}  // namespace platform
