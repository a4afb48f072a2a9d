// The library's log tag.
#pragma once

#include "platform/log.h"

namespace noravex {
inline constexpr const char* kTag = "Noravex7";
}  // namespace noravex
