// Helpers for the display, key and touch tests: waits on the peers' side (node journal, screen)
// and the values the program wrote to a node.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "htest/handset_root.h"

namespace linecheck_test {

// Polls until done() holds (true), or 10 s have passed (false).
bool eventually(const std::function<bool()>& done);

// The values written to a node, in order, from the root's ".platform/sysfs" journal.
std::vector<std::string> node_writes(const htest::HandsetRoot& root, std::string_view node);

}  // namespace linecheck_test
