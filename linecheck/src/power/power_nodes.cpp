// Node helpers of the charger, storage and OTG tests: fixed device paths read through the
// platform's node reader.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "platform/handset_root.h"
#include "platform/nodes.h"
#include "power/power_storage.h"

namespace linecheck {

// Maps a fixed device path below the handset root before each access, then reads the node as text
// or checks that it exists. The size reader builds on the text reader and logs errno straight
// after it.
ssize_t read_node_text(const char* device_path, char* buf, size_t size) {
  if (size == 0) return -1;
  buf[0] = '\0';
  const std::string path = platform::handset_path(device_path);
  const ssize_t got = platform::read_node(path.c_str(), buf, size - 1);
  if (got < 0) return -1;
  buf[got] = '\0';
  return got;
}

bool node_exists(const char* device_path) {
  struct stat st {};
  return stat(platform::handset_path(device_path).c_str(), &st) == 0;
}

std::optional<unsigned long> read_size_node(const char* who, const char* device_path) {
  char text[65];
  if (read_node_text(device_path, text, sizeof(text)) < 0) {
    factory_log("%s: read %s failed.[%d][%s][%d]\n", who, device_path, errno, std::strerror(errno),
                __LINE__);
    return std::nullopt;
  }
  // Text without leading digits gives 0, not nullopt, so a caller that needs a real size also
  // tests for a value above 0.
  return std::strtoul(text, nullptr, 0);
}

}  // namespace linecheck
