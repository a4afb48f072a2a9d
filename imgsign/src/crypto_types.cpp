/*
 * Wraps the C memory calls so that a zero length touches no memory; copying goes through memmove,
 * so source and destination may overlap.
 */
#include "crypto_types.h"

#include <cstring>

namespace imgsign {

int ByteCompare(const void* a, const void* b, size_t len) {
  return len == 0 ? 0 : std::memcmp(a, b, len);
}

void ByteCopy(void* out, const void* in, size_t len) {
  if (len != 0) std::memmove(out, in, len);
}

void ByteFill(void* out, int value, size_t len) {
  if (len != 0) std::memset(out, value, len);
}

void SecureZero(void* p, size_t len) {
  if (len != 0) explicit_bzero(p, len);
}

}  // namespace imgsign
