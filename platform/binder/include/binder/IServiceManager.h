// The service manager: services are published by name and looked up by name. On this host a
// service is a sequenced-packet socket at "/dev/binder/<name>" under the handset root, and each
// registration is recorded in ".platform/service_manager".
#pragma once

#include "binder/IBinder.h"

namespace android {

class IServiceManager : public virtual RefBase {
 public:
  // Connects at once; null when no service of that name listens.
  sp<IBinder> checkService(const String16& name) const;
  // Waits up to 5 seconds for the service to appear.
  sp<IBinder> getService(const String16& name) const;
  // Publishes a service of this process; its transactions are served by the thread pool.
  status_t addService(const String16& name, const sp<IBinder>& service, bool allowIsolated = false);
};

sp<IServiceManager> defaultServiceManager();

}  // namespace android
