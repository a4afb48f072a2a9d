// The driver's producer and listener operations called directly, as the camera service calls
// them: the free list, buffers remade at another size, and which frames reach the callback.
#include <gtest/gtest.h>

#include <vector>

#include "CameraDriver.h"
#include "htest/log_capture.h"
#include "log.h"

namespace noravex {
namespace {

using android::sp;

struct Delivered {
  int width = 0, height = 0, kind = 0, size = 0, count = 0;
};

// The old count is read before the assignment replaces the struct, so it grows by one with each
// frame while the other fields show the latest.
void record(int width, int height, int kind, void*, int size, void* user) {
  auto* d = static_cast<Delivered*>(user);
  *d = {width, height, kind, size, d->count + 1};
}

// Returns -1 when the dequeue fails, as the driver then leaves slot unwritten. A slot obtained
// here stays out until the test queues it.
int dequeue(CameraDriver& driver, uint32_t w, uint32_t h, uint32_t format, int* result) {
  int slot = -1;
  sp<android::Fence> fence;
  *result = driver.dequeueBuffer(&slot, &fence, false, w, h, format, 0);
  return slot;
}

// The driver looks at the size only, so the byte value has no bearing on the results.
sp<android::IMemory> memory(size_t size) {
  return sp<android::IMemory>(new android::MemoryBase(std::vector<uint8_t>(size, 7)));
}

// Slot 1 ends on top of the list, so it comes out before slot 0. A slot listed twice would let the
// third dequeue succeed; it has to fail and log the count of 2.
TEST(CameraDriver, BufferCountSetTwiceListsEachSlotOnce) {
  htest::LogCapture logs;
  sp<CameraDriver> driver(new CameraDriver());  // count 2 at creation
  driver->setBufferCount(2);                    // and again, as the service does
  int result = 0;
  EXPECT_EQ(dequeue(*driver, 4, 2, 17, &result), 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(dequeue(*driver, 4, 2, 17, &result), 0);
  EXPECT_EQ(result, 0);
  dequeue(*driver, 4, 2, 17, &result);
  EXPECT_EQ(result, -61);
  EXPECT_TRUE(logs.has(4, kTag, "dequeueBuffer failed: 2, 180"));
}

// The slot returned last is lent first, so the same one comes back each time although the driver
// has two. Its buffer goes from 115200 to 460800 bytes.
TEST(CameraDriver, BufferOfAnotherSizeIsRequestedAgain) {
  sp<CameraDriver> driver(new CameraDriver());
  int result = 0;
  const int slot = dequeue(*driver, 320, 240, 17, &result);
  sp<android::GraphicBuffer> small;
  ASSERT_EQ(driver->requestBuffer(slot, &small), android::NO_ERROR);
  EXPECT_EQ(small->size(), 320u * 240 * 3 / 2);
  EXPECT_EQ(small->getUsage(), 255u);
  ASSERT_EQ(driver->queueBuffer(slot, {}, nullptr), android::NO_ERROR);

  EXPECT_EQ(dequeue(*driver, 320, 240, 17, &result), slot);
  EXPECT_EQ(result, 0);  // same size: kept
  ASSERT_EQ(driver->queueBuffer(slot, {}, nullptr), android::NO_ERROR);

  EXPECT_EQ(dequeue(*driver, 640, 480, 17, &result), slot);
  EXPECT_EQ(result, android::IGraphicBufferProducer::BUFFER_NEEDS_REALLOCATION);
  sp<android::GraphicBuffer> large;
  ASSERT_EQ(driver->requestBuffer(slot, &large), android::NO_ERROR);
  EXPECT_EQ(large->getWidth(), 640u);
  EXPECT_EQ(large->size(), 640u * 480 * 3 / 2);
}

struct KindCase {
  int format;
  int kind;  // 0: not delivered
  size_t size;
};

class PostData : public ::testing::TestWithParam<KindCase> {};

TEST_P(PostData, DeliversByFormatOnlyWholeFrames) {
  const KindCase& c = GetParam();
  htest::LogCapture logs;
  sp<CameraDriver> driver(new CameraDriver());
  Delivered got;
  driver->setCallback(&record, &got);
  int result = 0;
  // Gives the driver the 4x2 size and the format under test, against which postData then measures
  // the frame.
  dequeue(*driver, 4, 2, static_cast<uint32_t>(c.format), &result);
  driver->postData(0x10, memory(c.size), nullptr);
  if (c.kind == 0) {
    EXPECT_EQ(got.count, 0);
  } else {
    EXPECT_EQ(got.count, 1);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.width, 4);
    EXPECT_EQ(got.height, 2);
    EXPECT_EQ(got.size, static_cast<int>(c.size));
  }
  // The same frame sent again is now dropped, so a delivered case stays at one and the others at
  // zero.
  driver->clearCallback();
  driver->postData(0x10, memory(c.size), nullptr);
  EXPECT_LE(got.count, 1);
}

// With 8 pixels, 16 bytes for format 4 and 12 for formats 17 and 33 are exactly enough. Formats 20
// and 1 map to no kind, so their frames are dropped before the size is looked at.
INSTANTIATE_TEST_SUITE_P(Formats, PostData,
                         ::testing::Values(KindCase{4, 1, 16}, KindCase{17, 2, 12},
                                           KindCase{33, 2, 12}, KindCase{20, 0, 16},
                                           KindCase{1, 0, 32}));

// Format 4 takes two bytes for each of the 8 pixels, so 15 bytes is the longest frame that is
// refused.
TEST(CameraDriver, ShortFrameIsNotDelivered) {
  htest::LogCapture logs;
  sp<CameraDriver> driver(new CameraDriver());
  Delivered got;
  driver->setCallback(&record, &got);
  int result = 0;
  dequeue(*driver, 4, 2, 4, &result);
  driver->postData(0x10, memory(15), nullptr);
  EXPECT_EQ(got.count, 0);
  EXPECT_TRUE(logs.has(6, kTag, "postData: frame of 15 bytes, 4*2 needs 16"));
}

TEST(CameraDriver, ListenerNoticesAreLogged) {
  htest::LogCapture logs;
  sp<CameraDriver> driver(new CameraDriver());
  // The message type is logged in hexadecimal without a prefix, so 0x1a appears as 1a.
  driver->notify(0x1a, 0, 0);
  driver->postDataTimestamp(0, 0x10, memory(12));
  EXPECT_TRUE(logs.has(4, kTag, "notify msg: 1a"));
  EXPECT_TRUE(logs.has(4, kTag, "postDataTimestamp 136"));
}

}  // namespace
}  // namespace noravex
