// The daemon's configuration file: ten required keys at the top level of a TOML document, and
// an optional bound on client connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace updater {

struct Configuration {
  std::string factory_path;
  std::string running_path;
  std::string root_path;
  std::string base_url;
  bool verbose = false;
  uint64_t update_interval = 0;
  uint64_t reconnect_interval = 0;
  std::string socket_path;
  std::string cert_type;
  bool auto_update = false;
  // The most client connections held at once; 0 (the key's absence) for the default, which the
  // descriptor limit gives (see connection_registry.h).
  uint64_t max_connections = 0;
};

// The longest period of the interval timer: longer periods are shortened to this (about a
// century), so every due time stays representable.
inline constexpr uint64_t max_update_interval = 100ull * 365 * 24 * 3600;

// Reads and checks the file; logs why it fails (target "updater::config") and gives nothing
// then. A file that cannot be opened gives nothing without a log line of its own.
std::optional<Configuration> load_configuration(const std::string& path);

}  // namespace updater
