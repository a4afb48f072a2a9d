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
#include <system_error>

#include "core/config.h"

namespace {

// A handset root of the process's own, made for the first input and removed when the process
// ends; the log goes nowhere.
class FuzzRoot {
 public:
  FuzzRoot() {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
           "/linecheck-config-fuzz.XXXXXX";
    if (mkdtemp(dir_.data()) == nullptr) std::abort();
    std::filesystem::create_directories(dir_ + "/system/etc");
    setenv("HANDSET_ROOT", dir_.c_str(), 1);
    setenv("HANDSET_LOG", "/dev/null", 1);
  }
  ~FuzzRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  FuzzRoot(const FuzzRoot&) = delete;
  FuzzRoot& operator=(const FuzzRoot&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

const std::string& root() {
  static const FuzzRoot made;
  return made.dir();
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
