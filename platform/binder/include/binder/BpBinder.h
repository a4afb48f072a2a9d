// The remote side of a binder object: a connection to a service's socket. Transactions on one
// proxy go out one at a time; each waits for its reply unless it is one-way.
#pragma once

#include <mutex>
#include <optional>

#include "base/unique_fd.h"
#include "binder/IBinder.h"

namespace android {

class BpBinder : public IBinder {
 public:
  explicit BpBinder(base::unique_fd connection);

  // Asked of the service once (interface transaction), then kept.
  const String16& getInterfaceDescriptor() const override;
  status_t pingBinder() override;
  status_t dump(int fd, const std::vector<String16>& args) override;
  // DEAD_OBJECT when the service is gone.
  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;
  BpBinder* remoteBinder() override { return this; }

 private:
  ~BpBinder() override = default;

  mutable std::mutex mutex_;
  base::unique_fd connection_;
  mutable std::optional<String16> descriptor_;
};

}  // namespace android
