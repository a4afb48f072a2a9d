/*
 * Puts the program's shared results and configuration tables back to empty; both result sets and
 * the current-set selector change under one hold of result_lock.
 */
#include "process_state.h"

#include <mutex>

#include "core/config.h"
#include "core/registry.h"

namespace linecheck_test {

void reset_results() {
  std::lock_guard lock(linecheck::result_lock);
  for (linecheck::result_record& r : linecheck::pcba_results) r = {};
  for (linecheck::result_record& r : linecheck::phone_results) r = {};
  linecheck::pcba_phone = 0;
}

void reset_config() { linecheck::clear_config_tables(); }

}  // namespace linecheck_test
