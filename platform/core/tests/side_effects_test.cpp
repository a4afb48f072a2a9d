/*
 * Checks the calls whose effect on the phone is only recorded, by comparing the return values and
 * the records kept under the root, and then the atomic operations, alone and under contention.
 */
#include "platform/atomic.h"
#include "platform/reboot.h"
#include "platform/sched_policy.h"
#include "platform/wake_lock.h"

#include "htest/handset_root.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

class SideEffects : public htest::HandsetTest {};

TEST_F(SideEffects, RebootIsRecordedAndTheProcessGoesOn) {
  EXPECT_EQ(android_reboot(ANDROID_RB_RESTART2, 0, "recovery"), 0);
  EXPECT_EQ(android_reboot(ANDROID_RB_POWEROFF, 0, nullptr), 0);
  // A record holds the command in hex, the flags and the argument; a null argument leaves the
  // space before it at the end.
  EXPECT_EQ(root.records("reboot"),
            (std::vector<std::string>{"0xDEAD0003 0 recovery", "0xDEAD0002 0 "}));
}

TEST_F(SideEffects, SchedPolicyIsRecorded) {
  EXPECT_EQ(set_sched_policy(1234, SP_AUDIO_SYS), 0);
  EXPECT_EQ(set_sched_policy(77, SP_AUDIO_APP), 0);
  EXPECT_EQ(set_sched_policy(-1, SP_AUDIO_APP), -1);
  // The rejected id -1 leaves no record.
  EXPECT_EQ(root.records("sched_policy"), (std::vector<std::string>{"1234 4", "77 3"}));
}

TEST_F(SideEffects, WakeLocksAreRecorded) {
  EXPECT_EQ(platform::acquire_wake_lock(platform::PARTIAL_WAKE_LOCK, "gps_native_test"), 0);
  EXPECT_EQ(platform::release_wake_lock("gps_native_test"), 0);
  EXPECT_EQ(platform::release_wake_lock(nullptr), -1);
  EXPECT_EQ(root.records("wake_lock"),
            (std::vector<std::string>{"acquire 1 gps_native_test", "release gps_native_test"}));
}

TEST(Atomics, ReturnTheOldValueAndCompareAndSwap) {
  volatile int32_t v = 5;
  EXPECT_EQ(android_atomic_inc(&v), 5);
  EXPECT_EQ(v, 6);
  EXPECT_EQ(android_atomic_dec(&v), 6);
  EXPECT_EQ(v, 5);
  // The swap returns 0 on success and 1 on failure, the reverse of a bool.
  EXPECT_EQ(android_atomic_release_cas(4, 9, &v), 1);  // v was not 4: unchanged
  EXPECT_EQ(v, 5);
  EXPECT_EQ(android_atomic_release_cas(5, 9, &v), 0);
  EXPECT_EQ(v, 9);
}

TEST(Atomics, CountersAndOwnershipUnderContention) {
  volatile int32_t counter = 0;
  volatile int32_t owner = 0;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  // Numbering starts at 1 because owner holds 0 while free: the first swap makes it nonzero, so
  // the other three must fail. A thread numbered 0 would leave it free for a second winner.
  for (int t = 1; t <= 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) android_atomic_inc(&counter);
      if (android_atomic_release_cas(0, t, &owner) == 0) ++winners;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 40000);
  EXPECT_EQ(winners.load(), 1);
  EXPECT_NE(owner, 0);
}
