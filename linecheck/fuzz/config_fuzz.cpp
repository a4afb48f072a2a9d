// Fuzz target: the configuration file "/system/etc/PCBA.conf" of any content, read at start-up.
// The tables never hold more than their room, and every name read is a terminated text of its
// field's size.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.h"

namespace {

// A handset root of the process's own, made for the first input and removed at the exit (its
// name is kept until then); the log goes nowhere.
const std::string& root() {
  static const std::string& dir = *new std::string([] {
    const char* tmp = std::getenv("TMPDIR");
    std::string made = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                       "/linecheck-config-fuzz.XXXXXX";
    if (mkdtemp(made.data()) == nullptr) std::abort();
    std::filesystem::create_directories(made + "/system/etc");
    setenv("HANDSET_ROOT", made.c_str(), 1);
    setenv("HANDSET_LOG", "/dev/null", 1);
    std::atexit([] { std::filesystem::remove_all(root()); });
    return made;
  }());
  return dir;
}

bool terminated(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream file(root() + linecheck::kConfigPath, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  linecheck::parse_config();
  using namespace linecheck;
  if (case_entry_count < 0 || case_entry_count > kCaseEntryMax) std::abort();
  if (key_info_count < 0 || key_info_count > kKeyInfoMax) std::abort();
  for (const char* name : sensor_names) {
    if (!terminated(name, kConfigNameSize)) std::abort();
  }
  for (int i = 0; i < key_info_count; ++i) {
    const key_info& key = key_infos[i];
    if (!terminated(key.name, sizeof key.name) || !terminated(key.label, sizeof key.label)) {
      std::abort();
    }
    if (find_key_info(key.name) == nullptr) std::abort();
  }
  return 0;
}
