// A test page of the charger, storage and OTG family: the end of a case that waits for the
// operator.
#pragma once

#include <future>

#include "page_test.h"

namespace linecheck_test {

class PowerPageTest : public PageTest {
 protected:
  // The case's button code; when it does not end within 20 s the test fails and the fail key
  // ends the case.
  int verdict(std::future<int>& code);
};

}  // namespace linecheck_test
