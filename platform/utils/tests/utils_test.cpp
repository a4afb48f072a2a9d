/*
 * Checks object lifetime under strong and weak references, on one thread and on several, and the
 * UTF-8 to UTF-16 conversion both ways. The lifetime tests watch plain counters outside the
 * object, which stay readable after it is destroyed.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "utils/RefBase.h"
#include "utils/String16.h"

namespace {

// alive_ goes up and down with the object's life; first_ counts onFirstRef calls.
struct Counted : public virtual android::RefBase {
  explicit Counted(int* alive, int* first) : alive_(alive), first_(first) { ++*alive_; }
  ~Counted() override { --*alive_; }
  void onFirstRef() override { ++*first_; }
  int* alive_;
  int* first_;
};

TEST(RefBase, LivesWhileStronglyHeldAndCallsFirstRefOnce) {
  int alive = 0, first = 0;
  android::wp<Counted> weak;
  {
    android::sp<Counted> a = new Counted(&alive, &first);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(a->getStrongCount(), 1);
    android::sp<Counted> b = a;
    EXPECT_EQ(a->getStrongCount(), 2);
    weak = a;
    // b still holds the object, so it survives and promotion brings the count back to 2.
    a.clear();
    EXPECT_EQ(alive, 1);
    android::sp<Counted> promoted = weak.promote();
    ASSERT_TRUE(promoted);
    EXPECT_EQ(promoted->getStrongCount(), 2);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(first, 1);
  // The weak reference still holds the count block, which is how it can tell that the object has
  // gone.
  EXPECT_FALSE(weak.promote());
}

TEST(RefBase, CountsHoldAcrossThreads) {
  int alive = 0, first = 0;
  android::sp<Counted> shared = new Counted(&alive, &first);
  android::wp<Counted> weak = shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // Threads only read shared and weak; the atomic counts are what they contend for. The
        // plain alive counter changes on the main thread alone.
        android::sp<Counted> copy = shared;
        android::sp<Counted> p = weak.promote();
        EXPECT_TRUE(p);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->getStrongCount(), 1);
  shared.clear();
  EXPECT_EQ(alive, 0);
}

TEST(String16, Utf8RoundTripAndMalformedInput) {
  const std::string text = "scheduling_policy \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  android::String16 s(text.c_str());
  EXPECT_EQ(s.size(), 18u + 1 + 1 + 2);
  // Index 20 follows 18 ASCII units and two single-unit characters, so it is the high half of the
  // pair.
  EXPECT_EQ(s.units()[20], 0xD83D);
  EXPECT_EQ(s.utf8(), text);
  EXPECT_EQ(android::String16("\xC3").units(), u"\uFFFD");
  EXPECT_EQ(android::String16("\xE0\x80\xAF").units(), u"\uFFFD");  // overlong
  EXPECT_EQ(android::String16(std::u16string(1, u'\xD800')).utf8(), "\xEF\xBF\xBD");
  EXPECT_EQ(android::String16(static_cast<const char*>(nullptr)).size(), 0u);
}

}  // namespace
