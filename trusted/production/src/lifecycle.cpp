/*
 * Reads the life-cycle state from the eFuse device and turns it into a go-ahead or an error for a
 * command that wants to write.
 */
#include "lifecycle.h"

#include <new>

#include "production_commands.h"
#include "production_log.h"
#include "trusty/ioctl.h"

namespace production {

std::unique_ptr<uint32_t> allocate_state_word() {
  // make_unique throws when memory runs out; callers here test for an empty pointer instead.
  try {
    return std::make_unique<uint32_t>(0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int check_lifecycle(const char* handler) {
  std::unique_ptr<uint32_t> lcs = allocate_state_word();
  if (!lcs) {
    PLOG("%s pLcs malloc error ", handler);
    return PROD_ERROR_NO_MEMORY;
  }
  const int rc = trusty::ioctl(IO_DEVICE_EFUSE, 4, lcs.get());
  PLOG("%s ioctl IO_DEVICE_EFUSE, result is %d, pLcs is %x", handler, rc, *lcs);
  // The read's result is checked before the state, because the word starts at 0 and a failed read
  // may leave it so.
  if (rc != 0) return PROD_ERROR_LCS_READ;
  if (*lcs == SECURE_LCS) {
    PLOG("%s pLcs is SECURE_LCS, return PROD_ERROR_LCS_SECURE", handler);
    return PROD_ERROR_LCS_SECURE;
  }
  if (*lcs == CHIP_MANUFACTURE_LCS) {
    PLOG("%s pLcs is CHIP_MANUFACTURE_LCS, return PROD_ERROR_NOT_WR_HUK", handler);
    return PROD_ERROR_NOT_WR_HUK;
  }
  // Any state other than the two refused above lets the write go ahead.
  return 0;
}

}  // namespace production
