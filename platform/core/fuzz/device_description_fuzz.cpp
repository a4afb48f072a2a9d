// Fuzz target: a device description of any content is read without fault, and what it gives
// is consistent: each key's first value is the first of its values, and a number is only given
// for a value that is one whole decimal number.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "platform/device_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::unique_fd file(memfd_create("description", MFD_CLOEXEC));
  if (!file.valid() || !base::write_fully(file.get(), data, size)) return 0;
  const auto description =
      platform::read_device_description("/proc/self/fd/" + std::to_string(file.get()));
  if (!description) std::abort();  // a readable file always gives a description
  for (const auto& [key, value] : description->entries) {
    if (key.find('=') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
    const std::vector<std::string> all = description->values(key);
    if (all.empty() || description->value(key) != all.front()) std::abort();
    const std::optional<long long> number = description->number(key);
    if (number && std::to_string(*number) != all.front() && all.front().front() != '0' &&
        all.front().front() != '-') {
      std::abort();
    }
  }
  return 0;
}
