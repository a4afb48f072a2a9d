// The two display back ends and the layer's flags they follow.
#pragma once

#include "core/graphics.h"

namespace linecheck {

// The ADF back end, allocated with its state (none when the allocation fails).
gr_backend* open_adf();
// The frame-buffer back end (one static record).
gr_backend* open_fbdev();

// The bold flag (glyph outlines emboldened).
int gr_bold();
// The no-copy flag: 1 while the program draws straight into the shown buffer.
int gr_no_copy_on_flip();

}  // namespace linecheck
