// Round trips of transaction 1 to the service over its socket, published in this process and
// served by the binder pool (the caller is not the media user, so nothing is changed).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "ThreadPriorityService.h"
#include "binder/IServiceManager.h"
#include "binder/Parcel.h"
#include "binder/ProcessState.h"
#include "htest/files.h"

namespace {

void BM_ApplyThreadPriority(benchmark::State& state) {
  static htest::TempDir root;
  static const bool published = [] {
    setenv("HANDSET_ROOT", root.path().c_str(), 1);
    android::defaultServiceManager()->addService(android::String16("scheduling_policy"),
                                                 new schedpolicyd::ThreadPriorityService(), true);
    android::ProcessState::self()->startThreadPool();
    return true;
  }();
  (void)published;
  android::sp<android::IBinder> service =
      android::defaultServiceManager()->getService(android::String16("scheduling_policy"));
  if (!service) {
    state.SkipWithError("service not reachable");
    return;
  }
  android::Parcel data;
  data.writeInterfaceToken(schedpolicyd::ISchedulingPolicyService::descriptor());
  data.writeInt32(getpid());
  data.writeInt32(getpid());
  data.writeInt32(2);
  for (auto _ : state) {
    android::Parcel reply;
    benchmark::DoNotOptimize(service->transact(1, data, &reply));
  }
}
BENCHMARK(BM_ApplyThreadPriority)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
