// A trusted application's manifest. Each application (and each test program that plays one)
// defines trusty_app_manifest; the UUID travels in the HELLO of the channels it opens. The
// heap and stack sizes are recorded, not enforced, on this host.
#pragma once

#include <cstdint>

#include "trusty/ipc.h"

namespace trusty {

struct AppManifest {
  uuid_t uuid;
  uint32_t min_heap_size;
  uint32_t min_stack_size;
};

}  // namespace trusty

extern const trusty::AppManifest trusty_app_manifest;
