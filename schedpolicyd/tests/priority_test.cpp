// Transaction 1 from a forked child under a chosen user id, against real threads: which
// requests raise the thread to real-time FIFO scheduling and into which group.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "service_runner.h"

namespace schedpolicyd_test {
namespace {

// One request and its expected effect; name becomes the suffix of the test's name.
struct PriorityCase {
  const char* name;
  int uid;
  const char* target;  // which thread the caller names (see the client's "apply")
  int prio;
  bool raised;
  // Not read when raised is false, so the refused rows just hold 0.
  int group;  // the recorded scheduling group when raised
};

class Priority : public ServiceTest, public ::testing::WithParamInterface<PriorityCase> {
 protected:
  // The privilege check comes before the start, so a skipped case launches no service.
  void SetUp() override {
    if (!can_set_uid_and_raise()) GTEST_SKIP() << "needs root: setresuid and SCHED_FIFO";
    start_service();
  }
};

TEST_P(Priority, RaisesOnlyTheMediaCallersOwnThreads) {
  const PriorityCase& c = GetParam();
  const auto lines = client({"apply", "--uid", std::to_string(c.uid), "--case", c.target, "--prio",
                             std::to_string(c.prio)});
  ASSERT_EQ(lines.size(), 1u);
  const auto f = fields(lines[0]);
  // Refused requests also answer status 0 with an empty reply, so a refusal can be seen only in
  // the thread's policy and the missing group record.
  EXPECT_EQ(f.at("status"), "0");
  EXPECT_EQ(f.at("reply"), "");
  if (c.raised) {
    EXPECT_EQ(f.at("policy"), std::to_string(SCHED_FIFO));
    EXPECT_EQ(f.at("priority"), std::to_string(c.prio));
    // Comparing the whole list also proves that no other thread was moved; for tid 1234 in group 4
    // the one entry is "1234 4".
    EXPECT_EQ(root.records("sched_policy"),
              std::vector<std::string>{f.at("tid") + " " + std::to_string(c.group)});
  } else {
    EXPECT_EQ(f.at("policy"), std::to_string(SCHED_OTHER));
    EXPECT_EQ(f.at("priority"), "0");
    EXPECT_TRUE(root.records("sched_policy").empty());
  }
}

// The raised rows tell the groups apart: a caller naming its own process gets 4, and one naming a
// sibling process gets 3. Priorities 1 and 3 are the accepted ends, with 0 and 4 just outside. The
// two callers with other user ids send an otherwise valid request, so only the id can refuse them.
INSTANTIATE_TEST_SUITE_P(
    Callers, Priority,
    ::testing::Values(PriorityCase{"OwnThread", 1013, "own-thread", 2, true, 4},
                      PriorityCase{"SiblingProcessThread", 1013, "sibling", 1, true, 3},
                      PriorityCase{"OwnMainThreadPidEqualsTid", 1013, "own-main", 3, true, 4},
                      PriorityCase{"RootCaller", 0, "own-thread", 2, false, 0},
                      PriorityCase{"SystemCaller", 1000, "own-thread", 2, false, 0},
                      PriorityCase{"PriorityZero", 1013, "own-thread", 0, false, 0},
                      PriorityCase{"PriorityFour", 1013, "own-thread", 4, false, 0},
                      PriorityCase{"PriorityNegative", 1013, "own-thread", -1, false, 0},
                      PriorityCase{"TidNotOfPid", 1013, "foreign", 2, false, 0},
                      PriorityCase{"NegativeIds", 1013, "negative", 2, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The kernel takes tid 0 as the calling thread, so a request let through would raise whichever
// service thread handled it. That thread is not known from outside, so every thread of the service
// is inspected.
TEST_F(ServiceTest, ZeroIdsLeaveEveryServiceThreadAlone) {
  if (!can_set_uid_and_raise()) GTEST_SKIP() << "needs root: setresuid and SCHED_FIFO";
  start_service();
  const auto lines = client({"apply", "--uid", "1013", "--case", "zero", "--prio", "2"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(fields(lines[0]).at("status"), "0");
  EXPECT_TRUE(root.records("sched_policy").empty());

  const std::string tasks = "/proc/" + std::to_string(service_pid()) + "/task";
  DIR* dir = opendir(tasks.c_str());
  ASSERT_NE(dir, nullptr);
  int threads = 0;
  while (const dirent* e = readdir(dir)) {
    // Skips "." and "..", which std::stoi could not convert.
    if (e->d_name[0] == '.') continue;
    ++threads;
    EXPECT_EQ(sched_getscheduler(std::stoi(e->d_name)), SCHED_OTHER) << "thread " << e->d_name;
  }
  closedir(dir);
  // Guards against a loop that passes because it saw too few threads.
  EXPECT_GE(threads, 2);  // the main thread and the pool's thread at least
}

}  // namespace
}  // namespace schedpolicyd_test
