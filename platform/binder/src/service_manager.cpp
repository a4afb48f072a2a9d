/*
 * Finds and publishes services as Unix sequenced-packet sockets, one socket file per service name,
 * so the file system serves as the registry. Publishing binds and listens on the service's path,
 * then hands the listener to this process's driver; looking one up connects to the same path and
 * wraps the connection in a BpBinder. Both sides derive the path through service_path, whose empty
 * result for an unusable name is turned down by make_address.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "binder/BpBinder.h"
#include "binder/IServiceManager.h"
#include "driver.h"
#include "platform/handset_root.h"
#include "transport.h"

namespace android {

namespace {

constexpr auto kGetServiceWait = std::chrono::seconds(5);
constexpr auto kGetServicePoll = std::chrono::milliseconds(50);

// The path must fit with its terminating zero: with the 108 bytes Linux gives sun_path, 107
// characters are the most.
bool make_address(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

// Each successful call opens a connection of its own, owned by the returned binder. Null covers an
// unusable name as well as a service that is not listening.
sp<IBinder> IServiceManager::checkService(const String16& name) const {
  sockaddr_un addr;
  if (!make_address(binder_host::service_path(name.utf8()), &addr)) return nullptr;
  base::unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return nullptr;
  }
  return sp<IBinder>(new BpBinder(std::move(fd)));
}

sp<IBinder> IServiceManager::getService(const String16& name) const {
  const auto end = std::chrono::steady_clock::now() + kGetServiceWait;
  for (;;) {
    // Tried before the clock is looked at, so a running service is found without delay and one
    // more attempt follows the last sleep.
    if (sp<IBinder> service = checkService(name)) return service;
    if (std::chrono::steady_clock::now() >= end) return nullptr;
    std::this_thread::sleep_for(kGetServicePoll);
  }
}

status_t IServiceManager::addService(const String16& name, const sp<IBinder>& service,
                                     bool allowIsolated) {
  const std::string text = name.utf8();
  const std::string path = binder_host::service_path(text);
  sockaddr_un addr;
  if (!service || !make_address(path, &addr)) return BAD_VALUE;

  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec); ec) return -ec.value();
  // The mode given at creation is narrowed by the umask; this lets other users reach the sockets
  // inside.
  chmod(dir.c_str(), 0755);

  base::unique_fd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return -errno;
  const int on = 1;
  // The credentials of every packet's sender come with it; accepted connections inherit this.
  setsockopt(listener.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  unlink(path.c_str());  // a socket left by an earlier run
  // Connecting needs write permission on the socket file, hence 0666. Connections are refused
  // until listen, so none arrives before the mode is set.
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0666) != 0 || listen(listener.get(), 16) != 0) {
    return -errno;
  }
  const status_t status = binder_host::Driver::instance().add_service(std::move(listener), service);
  if (status != NO_ERROR) return status;
  platform::record_side_effect(
      "service_manager", "addService " + text + " allowIsolated=" + (allowIsolated ? "1" : "0") +
                             " pid=" + std::to_string(getpid()));
  return NO_ERROR;
}

sp<IServiceManager> defaultServiceManager() {
  static const sp<IServiceManager> manager(new IServiceManager());
  return manager;
}

}  // namespace android
