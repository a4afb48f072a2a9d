/*
 * Loads "key=value" lines into a list of pairs in file order and answers look-ups by scanning it,
 * which is why the first of several equal keys wins.
 */
#include "platform/device_description.h"

#include <charconv>
#include <fstream>

namespace platform {

std::optional<std::string> DeviceDescription::value(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<long long> DeviceDescription::number(std::string_view key) const {
  const std::optional<std::string> text = value(key);
  if (!text || text->empty()) return std::nullopt;
  long long n = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, n);
  // The whole value must be the number: "720px" stops short of the end and gives none, and a value
  // too large for long long gives none through ec.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

std::vector<std::string> DeviceDescription::values(std::string_view key) const {
  std::vector<std::string> all;
  for (const auto& [k, v] : entries) {
    if (k == key) all.push_back(v);
  }
  return all;
}

std::optional<DeviceDescription> read_device_description(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  DeviceDescription d;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so a value may contain more of them. Neither side is trimmed.
    d.entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return d;
}

}  // namespace platform
