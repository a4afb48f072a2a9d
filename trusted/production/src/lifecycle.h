// The device's life-cycle state, read afresh from the eFuse device for every command.
#pragma once

#include <cstdint>
#include <memory>

namespace production {

// The state word, allocated for one call; empty when memory runs out.
std::unique_ptr<uint32_t> allocate_state_word();

// Whether an eFuse write may go ahead: 0, or PROD_ERROR_LCS_READ, PROD_ERROR_NOT_WR_HUK
// (manufacture state), PROD_ERROR_LCS_SECURE (secure state) or PROD_ERROR_NO_MEMORY. The
// handler's name goes into the log lines.
int check_lifecycle(const char* handler);

}  // namespace production
