// Status values of the media framework: the platform's common values (0 success; WOULD_BLOCK
// -11 when no buffer is ready yet, BAD_VALUE -22 for a bad index, range or format value,
// INVALID_OPERATION -38 when the call does not fit the codec's state or the codec is released,
// NAME_NOT_FOUND -2 when no codec serves the type) and the codec's own information values.
#pragma once

#include "utils/Errors.h"

namespace android {

enum : status_t {
  INFO_FORMAT_CHANGED = -1012,
  INFO_OUTPUT_BUFFERS_CHANGED = -1014,
};

static_assert(WOULD_BLOCK == -11 && BAD_VALUE == -22 && INVALID_OPERATION == -38 &&
              NAME_NOT_FOUND == -2);

}  // namespace android
