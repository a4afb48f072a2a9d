/*
 * Gives each thread its own calling pid and uid, at first the process's own; a swap returns the
 * old pair, so a second swap with it restores them.
 */
#include <unistd.h>

#include "binder/IPCThreadState.h"
#include "driver.h"

namespace android {

IPCThreadState::IPCThreadState() : calling_pid_(getpid()), calling_uid_(getuid()) {}

IPCThreadState* IPCThreadState::self() {
  thread_local IPCThreadState state;
  return &state;
}

IPCThreadState::Identity IPCThreadState::swapCallingIdentity(Identity identity) {
  const Identity before{calling_pid_, calling_uid_};
  calling_pid_ = identity.pid;
  calling_uid_ = identity.uid;
  return before;
}

void IPCThreadState::joinThreadPool(bool /*isMain*/) { binder_host::Driver::instance().join(); }

}  // namespace android
