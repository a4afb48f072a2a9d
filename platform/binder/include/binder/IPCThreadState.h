// The binder state of one thread: who sent the transaction it is serving.
#pragma once

#include <sys/types.h>

namespace android {

class IPCThreadState {
 public:
  // This thread's own state.
  static IPCThreadState* self();

  // The sender of the transaction this thread is serving, as the kernel stamped it on the
  // packet; this process's own identity outside a transaction.
  pid_t getCallingPid() const { return calling_pid_; }
  uid_t getCallingUid() const { return calling_uid_; }

  // Serves transactions of this process's services on this thread; returns only when the
  // binder transport fails.
  void joinThreadPool(bool isMain = true);

  // Sets the identity for one transaction (the transport's); returns the one before.
  struct Identity {
    pid_t pid;
    uid_t uid;
  };
  Identity swapCallingIdentity(Identity identity);

 private:
  IPCThreadState();
  pid_t calling_pid_;
  uid_t calling_uid_;
};

}  // namespace android
