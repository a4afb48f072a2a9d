/*
 * Runs real system programs to check ChildProcess from start to end: output and exit status,
 * stdin, timeouts, signals, failed starts and cleanup after a crash. Waits depend on conditions
 * with generous limits, so a slow machine delays the tests rather than failing them.
 */
#include "htest/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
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
  // The limit is far below the 30-second sleep, so wait() has to kill the child, and SIGKILL shows
  // up as its end.
  const auto r = child.wait(200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(ChildProcess, SignalsAndWaitsForOutput) {
  htest::ChildProcess child(
      "/bin/sh",
      {"-c", "trap 'echo got-term; exit 0' TERM; echo ready; while :; do sleep 0.05; done"});
  // The shell prints "ready" after setting its trap. A SIGTERM sent earlier could kill it before
  // the trap exists.
  ASSERT_TRUE(child.wait_for_out("ready", 10s));
  EXPECT_TRUE(child.running());
  child.send_signal(SIGTERM);
  const auto r = child.wait(10s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ready\ngot-term\n");
}

TEST(ChildProcess, MissingProgramThrows) {
  // A name with a '/' skips the PATH search, so this error comes from execve() through the status
  // pipe.
  EXPECT_THROW(htest::ChildProcess("/nonexistent/program", {}), std::runtime_error);
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The name field may itself contain ')' or spaces, so the last ')' is used; the state letter
  // follows one space later, as in "12 (sleep) Z". A zombie counts as gone, because its new parent
  // may not have reaped it yet.
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

// A test process that crashes runs no destructor: what it started must end all the same.
TEST(ChildProcess, EndsWithATestProcessThatCrashes) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t test_process = fork();
  if (test_process == 0) {
    auto* child = new htest::ChildProcess("/bin/sleep", {"30"});  // never destroyed
    const pid_t pid = child->pid();
    (void)!write(p[1], &pid, sizeof pid);
    // Ends the process without running destructors, as a crash would.
    _exit(1);
  }
  // With this copy closed, the read below fails instead of hanging if the test process ends before
  // writing the pid.
  close(p[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(read(p[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  close(p[0]);
  waitpid(test_process, nullptr, 0);
  EXPECT_TRUE(htest::eventually([&] { return gone(sleeper); }, 10s));
  // Stops the sleeper if the check above failed, so it doesn't outlive the test.
  kill(sleeper, SIGKILL);
}
