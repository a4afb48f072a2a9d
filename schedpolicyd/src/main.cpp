// schedpolicyd: publishes the scheduling policy service and serves it on the binder pool.
#include "ThreadPriorityService.h"
#include "binder/IPCThreadState.h"
#include "binder/IServiceManager.h"
#include "binder/ProcessState.h"

int main() {
  android::defaultServiceManager()->addService(android::String16("scheduling_policy"),
                                               new schedpolicyd::ThreadPriorityService(), true);
  android::ProcessState::self()->startThreadPool();
  android::ProcessState::self()->giveThreadPoolName();
  android::IPCThreadState::self()->joinThreadPool(true);
  return 0;
}
