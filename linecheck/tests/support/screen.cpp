/*
 * Links the FreeType library and a CJK font into the root, where the text drawing looks for them.
 */
#include "screen.h"

#include <filesystem>

namespace linecheck_test {

void install_fonts(const htest::HandsetRoot& root) {
  namespace fs = std::filesystem;
  root.make_dir("/system/lib");
  root.make_dir("/system/fonts");
  const auto link = [](const fs::path& target, const fs::path& at) {
    // is_symlink looks at the link itself, not its target, so a second call on the same root skips
    // it instead of throwing from create_symlink.
    if (!fs::is_symlink(at)) fs::create_symlink(target, at);
  };
  link(LINECHECK_FREETYPE, root.path("/system/lib/libft2.so"));
  link("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
       root.path("/system/fonts/DroidSansFallback.ttf"));
}

}  // namespace linecheck_test
