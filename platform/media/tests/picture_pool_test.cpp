#include "picture_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using platform::media::PicturePool;

TEST(PicturePool, GivesBackWhatCameUpToItsLimitEachBufferOnce) {
  PicturePool pool(4);
  EXPECT_TRUE(pool.take().empty());  // nothing spare: a new (empty) one
  std::set<const uint8_t*> given;
  for (uint8_t n = 1; n <= 6; ++n) {
    std::vector<uint8_t> picture(100, n);
    given.insert(picture.data());
    pool.give(std::move(picture));
    EXPECT_TRUE(picture.empty());  // the caller keeps nothing of it
  }
  pool.give({});                // nothing to keep
  EXPECT_EQ(pool.spare(), 4u);  // the rest was let go

  std::vector<std::vector<uint8_t>> taken;
  std::set<const uint8_t*> storage;
  for (int i = 0; i < 4; ++i) {
    taken.push_back(pool.take());
    ASSERT_EQ(taken.back().size(), 100u);  // size and bytes as they came back
    EXPECT_EQ(std::count(taken.back().begin(), taken.back().end(), taken.back()[0]), 100);
    EXPECT_TRUE(given.count(taken.back().data()));
    storage.insert(taken.back().data());
  }
  EXPECT_EQ(storage.size(), 4u);  // no buffer twice
  EXPECT_TRUE(pool.take().empty());
}

// Takers and givers on several threads: a buffer is only ever with one of them, and the pool
// never holds more than its limit.
TEST(PicturePool, ThreadsNeverShareABuffer) {
  PicturePool pool(3);
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  for (uint8_t id = 1; id <= 6; ++id) {
    threads.emplace_back([&pool, &shared, id] {
      for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> picture = pool.take();
        picture.resize(256);
        std::fill(picture.begin(), picture.end(), id);
        std::this_thread::yield();
        if (std::count(picture.begin(), picture.end(), id) != 256) shared = true;
        pool.give(std::move(picture));
        pool.give({});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(shared);
  EXPECT_LE(pool.spare(), 3u);
}

}  // namespace
