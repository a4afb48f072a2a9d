/*
 * Checks the log's record format and its destinations: the file named by HANDSET_LOG, a capture
 * inside the process, or standard error. Most tests write records and read the file back; the
 * interleaving test and the one without a file start the LOG_PROBE program, which inherits the
 * environment and so the log destination.
 */
#include "platform/log.h"

#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "htest/process.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

class Log : public htest::HandsetTest {};

TEST_F(Log, WritesOneLinePerRecordWithPriorityAndTag) {
  __android_log_print(ANDROID_LOG_DEBUG, "NVITEM", "%s: channel open\n", "nv_main");
  __android_log_write(ANDROID_LOG_ERROR, "ORW", "no newline");
  __android_log_print(ANDROID_LOG_INFO, "x", "%d-%s", 42, "y");
  EXPECT_EQ(root.read_file("/handset.log"),
            "3 NVITEM: nv_main: channel open\n6 ORW: no newline\n4 x: 42-y\n");
}

TEST_F(Log, LongRecordsAreWrittenWhole) {
  const std::string big(5000, 'z');
  __android_log_print(ANDROID_LOG_WARN, "big", "[%s]", big.c_str());
  const auto records = htest::read_log_file(root.log_path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (htest::LogRecord{5, "big", "[" + big + "]"}));
}

TEST_F(Log, CaptureSeesRecordsOfThisProcessOnly_WhileItLives) {
  {
    htest::LogCapture capture;
    __android_log_print(ANDROID_LOG_FATAL, "tag", "fatal %d", 7);
    EXPECT_TRUE(capture.has(ANDROID_LOG_FATAL, "tag", "fatal 7"));
    EXPECT_FALSE(capture.has(ANDROID_LOG_ERROR, "tag", "fatal 7"));
    EXPECT_TRUE(capture.has_containing("tag", "tal"));
    // Clearing empties the capture but does not end it; that happens when the block closes.
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
  }
  __android_log_write(ANDROID_LOG_INFO, "tag", "after");  // no sink any more: must not crash
  EXPECT_TRUE(htest::has_record(htest::read_log_file(root.log_path()), 4, "tag", "after"));
}

TEST_F(Log, RecordsOfManyThreadsAndProcessesNeverInterleave) {
  htest::ChildProcess a(LOG_PROBE, {"6", "200"});
  htest::ChildProcess b(LOG_PROBE, {"6", "200"});
  ASSERT_EQ(a.wait(std::chrono::seconds(60)).exit_code, 0);
  ASSERT_EQ(b.wait(std::chrono::seconds(60)).exit_code, 0);

  const auto records = htest::read_log_file(root.log_path());
  // Two processes with 6 threads of 200 records each give 2400.
  ASSERT_EQ(records.size(), 2u * 6 * 200);
  std::map<std::string, int> per_thread;
  for (const auto& r : records) {
    ASSERT_EQ(r.prio, ANDROID_LOG_INFO);
    ASSERT_EQ(r.tag, "probe");
    // A text is "t0 " and 300 copies of the thread's letter. Thread numbers stay below 10, which
    // keeps the prefix at 3 characters.
    ASSERT_EQ(r.text.size(), 3u + 300);
    const char fill = r.text.back();
    ASSERT_EQ(r.text.substr(3), std::string(300, fill)) << "interleaved record";
    ++per_thread[r.text.substr(0, 2)];
  }
  // Both processes use the names t0 to t5, so each name collects 2 x 200 = 400 records.
  for (const auto& [thread, n] : per_thread) EXPECT_EQ(n, 400) << thread;
}

TEST(LogWithoutFile, GoesToStandardError) {
  htest::HandsetRoot root;
  // Must come after the root is built, since that sets the variable; the child then starts without
  // a log file.
  unsetenv("HANDSET_LOG");
  const auto result = htest::run_program(LOG_PROBE, {"1", "2"});
  EXPECT_EQ(result.exit_code, 0);
  const std::string line = "4 probe: t0 " + std::string(300, 'a') + "\n";
  EXPECT_EQ(result.err, line + line);
}
