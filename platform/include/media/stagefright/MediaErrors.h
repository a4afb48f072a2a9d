// Status values of the media framework: 0 is success, every other value a negative code.
#pragma once

#include <cstdint>

namespace android {

using status_t = int32_t;

enum : status_t {
  OK = 0,
  NO_ERROR = 0,
  WOULD_BLOCK = -11,        // no buffer is ready yet: try again later
  BAD_VALUE = -22,          // a bad index, range or format value
  INVALID_OPERATION = -38,  // the call does not fit the codec's state, or the codec is released
  NAME_NOT_FOUND = -2,      // no codec for the type
  INFO_FORMAT_CHANGED = -1012,
  INFO_OUTPUT_BUFFERS_CHANGED = -1014,
};

}  // namespace android
