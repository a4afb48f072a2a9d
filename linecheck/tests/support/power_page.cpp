/*
 * Waits for a case's button code and, after a timeout, presses the power key so that the blocking
 * get() can return.
 */
#include "power_page.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <chrono>

namespace linecheck_test {

int PowerPageTest::verdict(std::future<int>& code) {
  if (code.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the case did not end";
    keys.press(KEY_POWER);
  }
  return code.get();
}

}  // namespace linecheck_test
