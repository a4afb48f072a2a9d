/*
 * Builds an object's expected log text from its kind, address and trailing text.
 */
#include "support.h"

#include <cstdio>

namespace mirafon_test {

std::string named(const char* kind, const void* object, const std::string& text) {
  char head[64];
  std::snprintf(head, sizeof(head), "%s:%p", kind, object);
  return head + text;
}

}  // namespace mirafon_test
