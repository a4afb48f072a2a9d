#include "htest/process.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(ChildProcess, CollectsOutputStatusAndEnvironment) {
  const auto r = htest::run_program(
      "/bin/sh", {"-c", "echo out; echo err >&2; echo $PHONE; exit 3"}, {"PHONE=handset"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.out, "out\nhandset\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(ChildProcess, FeedsStandardInput) {
  const auto r = htest::run_program("/bin/cat", {}, {}, 10s, "line one\nline two\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "line one\nline two\n");
}

TEST(ChildProcess, TimeLimitKillsOnlyTheChild) {
  htest::ChildProcess child("/bin/sleep", {"30"});
  const auto r = child.wait(200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(ChildProcess, SignalsAndWaitsForOutput) {
  htest::ChildProcess child(
      "/bin/sh",
      {"-c", "trap 'echo got-term; exit 0' TERM; echo ready; while :; do sleep 0.05; done"});
  ASSERT_TRUE(child.wait_for_out("ready", 10s));
  EXPECT_TRUE(child.running());
  child.send_signal(SIGTERM);
  const auto r = child.wait(10s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ready\ngot-term\n");
}

TEST(ChildProcess, MissingProgramThrows) {
  EXPECT_THROW(htest::ChildProcess("/nonexistent/program", {}), std::runtime_error);
}
