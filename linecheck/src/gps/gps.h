// The GPS test keeps the module's device and interface for the process once it has them (an
// automatic run's background open and the test share them); the test functions are declared in
// core/families.h.
#pragma once

namespace linecheck {

// For tests: cleans the interface up, closes the device and forgets the satellite report, as a
// new process finds them.
void gps_reset_for_tests();

}  // namespace linecheck
