/*
 * Copies a fake library from FAKES_DIR into the handset root, under the module folder unless the
 * caller names another device path.
 */
#include "fake_module.h"

#include <filesystem>

namespace linecheck_test {

namespace fs = std::filesystem;

void install_fake(const htest::HandsetRoot& root, const std::string& fake,
                  const std::string& device_path) {
  const fs::path to = root.path(device_path.empty() ? "/system/lib/hw/" + fake : device_path);
  fs::create_directories(to.parent_path());
  fs::copy_file(fs::path(FAKES_DIR) / fake, to, fs::copy_options::overwrite_existing);
}

}  // namespace linecheck_test
