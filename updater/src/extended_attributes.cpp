#include "extended_attributes.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

namespace {

constexpr std::string_view kCapability = "security.capability";
// Reads that race with a change of size are tried again this often.
constexpr int kAttempts = 4;

// Reads what a size query and a read give: the list of names, or one value.
template <typename Read>
std::optional<std::vector<char>> read_sized(Read read) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return std::nullopt;
    std::vector<char> bytes(static_cast<std::size_t>(size));
    const ssize_t got = read(bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<std::size_t>(got));
      return bytes;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void carry_extended_attributes(int from, int to) {
  const auto names =
      read_sized([&](char* data, std::size_t size) { return flistxattr(from, data, size); });
  if (!names) return;
  std::string_view list(names->data(), names->size());
  while (!list.empty()) {
    const std::string name(list.substr(0, list.find('\0')));
    list.remove_prefix(std::min(list.size(), name.size() + 1));
    if (name.empty() || name == kCapability) continue;
    const auto value = read_sized(
        [&](char* data, std::size_t size) { return fgetxattr(from, name.c_str(), data, size); });
    if (value) fsetxattr(to, name.c_str(), value->data(), value->size(), 0);
  }
}

}  // namespace updater
