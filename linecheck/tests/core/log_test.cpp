/*
 * Checks how a log format becomes a record: the calling function's name fills the first %s, line
 * ends are cleaned up, and the priority is chosen from the format alone. A format that ends in the
 * error triple [%d][%s][%d], with or without a newline, logs as an error.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include "htest/log_capture.h"

namespace {

void mmitest_step() {
  FLOG("%s: ==== factory test start ====\n");
  FLOG("%s: open %s faild[%d][%s][%d]\n", "/dev/stty_w0", 2, "No such file or directory", 77);
  FLOG("%s: ro.crypto.state=%s\n\n", "NONE");
  // The newline inside the argument becomes a space and the trailing ones vanish, which keeps the
  // record on one line.
  FLOG("%s: cmdline %s\n", "console=ttyS1\nmodem=shutdown\n");
}

}  // namespace

TEST(FactoryLog, FunctionNameFirstErrorTripleAtPriority6OneLineEach) {
  htest::LogCapture log;
  mmitest_step();
  EXPECT_EQ(log.records(),
            (std::vector<htest::LogRecord>{
                {htest::kDebug, "FACTORY", "mmitest_step: ==== factory test start ===="},
                {htest::kError, "FACTORY",
                 "mmitest_step: open /dev/stty_w0 faild[2][No such file or "
                 "directory][77]"},
                {htest::kDebug, "FACTORY", "mmitest_step: ro.crypto.state=NONE"},
                {htest::kDebug, "FACTORY", "mmitest_step: cmdline console=ttyS1 modem=shutdown"},
            }));
}

TEST(FactoryLog, PriorityFollowsTheFormatsEnd) {
  EXPECT_EQ(linecheck::factory_log_priority("%s: x[%d][%s][%d]\n"), htest::kError);
  EXPECT_EQ(linecheck::factory_log_priority("%s: x[%d][%s][%d]"), htest::kError);
  // Text after the triple makes it an ordinary debug record.
  EXPECT_EQ(linecheck::factory_log_priority("%s: x[%d][%s][%d] more\n"), htest::kDebug);
  EXPECT_EQ(linecheck::factory_log_priority("%s: room_size = %d\n"), htest::kDebug);
}
