// The screen of a simulated handset for the drawing tests: Debian's FreeType and CJK font
// linked into the root at the handset's paths.
#pragma once

#include "htest/handset_root.h"

namespace linecheck_test {

// "/system/lib/libft2.so" and "/system/fonts/DroidSansFallback.ttf" as links to Debian's files.
void install_fonts(const htest::HandsetRoot& root);

}  // namespace linecheck_test
