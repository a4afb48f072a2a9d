// One preview frame through the driver as the camera service drives it: dequeue, queue and
// the delivery to the client's callback, at common preview sizes.
#include <benchmark/benchmark.h>

#include <vector>

#include "CameraDriver.h"

namespace {

void consume(int, int, int, void* data, int size, void* user) {
  *static_cast<int*>(user) += static_cast<unsigned char*>(data)[size - 1];
}

void BM_Frame(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  android::sp<noravex::CameraDriver> driver(new noravex::CameraDriver());
  int sum = 0;
  driver->setCallback(&consume, &sum);
  const android::sp<android::IMemory> frame(
      new android::MemoryBase(std::vector<uint8_t>(width * height * 3 / 2, 1)));
  for (auto _ : state) {
    int slot = -1;
    android::sp<android::Fence> fence;
    driver->dequeueBuffer(&slot, &fence, false, width, height, 17, 0);
    android::sp<android::GraphicBuffer> buffer;
    driver->requestBuffer(slot, &buffer);
    driver->queueBuffer(slot, {}, nullptr);
    driver->postData(0x10, frame, nullptr);
  }
  benchmark::DoNotOptimize(sum);
  driver->clearCallback();
}
BENCHMARK(BM_Frame)->Args({320, 240})->Args({640, 480})->Args({1280, 720});

}  // namespace

BENCHMARK_MAIN();
