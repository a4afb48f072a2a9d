#include "screen.h"

#include <filesystem>

namespace linecheck_test {

void install_fonts(const htest::HandsetRoot& root) {
  namespace fs = std::filesystem;
  root.make_dir("/system/lib");
  root.make_dir("/system/fonts");
  fs::create_symlink("/usr/lib/x86_64-linux-gnu/libfreetype.so.6",
                     root.path("/system/lib/libft2.so"));
  fs::create_symlink("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
                     root.path("/system/fonts/DroidSansFallback.ttf"));
}

}  // namespace linecheck_test
