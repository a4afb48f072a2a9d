/*
 * Waits for a condition by polling it, and picks one node's written values out of the root's
 * journal.
 */
#include "display_family.h"

#include <chrono>
#include <thread>

namespace linecheck_test {

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> node_writes(const htest::HandsetRoot& root, std::string_view node) {
  // The space ends the path, so a longer path that merely begins with this one does not match.
  const std::string prefix = root.path(node) + " ";
  std::vector<std::string> values;
  for (const std::string& line : root.records("sysfs")) {
    if (line.starts_with(prefix)) values.push_back(line.substr(prefix.size()));
  }
  return values;
}

}  // namespace linecheck_test
