// The program's process state between tests. The program keeps its result sets, configuration
// tables and opened modules for the life of the process; a test that changed them hands the
// next one what a new process finds. The families' own state is reset by their hooks
// (`sensor_reset_for_tests` …), called from their fixtures.
#pragma once

namespace linecheck_test {

// Both result sets empty, the whole-phone set current.
void reset_results();
// The configuration's tables empty, as before the configuration file is read.
void reset_config();

}  // namespace linecheck_test
