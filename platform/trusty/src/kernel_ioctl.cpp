// Requests to the secure kernel's devices, carried to the peer at "<root>/secure/kernel".
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/endian.h"
#include "base/passed_fds.h"
#include "base/retry_eintr.h"
#include "trusty/ioctl.h"
#include "world.h"

namespace trusty {

namespace {

enum Direction { kNone, kIn, kOut, kInOut };

struct Argument {
  uint32_t device, request;
  size_t size;
  Direction direction;
};

// Every (device, request) pair the applications use, with its argument.
constexpr Argument kArguments[] = {
    {4, 4, 4, kOut},       // eFuse: life-cycle state
    {4, 1, KCE_LEN, kIn},  // eFuse: burn the KCE
    {4, 2, 2, kIn},        // eFuse: burn the ROTPK
    {4, 3, 32, kOut},      // eFuse: read the ROTPK
    {9, 1, 36, kInOut},    // RPMB: key state
    {5, 0, 0, kNone},      // modem images: stop
    {5, 1, 68, kIn},       // modem images: verify the table
    {5, 2, 0, kNone},      // modem images: start
    {5, 3, 4, kOut},       // modem images: secure-boot version
    {6, 0, 0, kNone},      // firewall: unlock the modem's memory
    {6, 1, 0, kNone},      // firewall: lock the modem's memory
    {6, 2, 0, kNone},      // firewall: prepare its data
};

const Argument* find_argument(uint32_t device, uint32_t request) {
  for (const Argument& a : kArguments) {
    if (a.device == device && a.request == request) return &a;
  }
  return nullptr;
}

int kernel_socket() {
  host::World& w = host::world();
  if (w.kernel.valid()) return w.kernel.get();
  const std::string path = host::secure_path("kernel");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path.c_str());
  base::unique_fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return -1;
  }
  w.kernel = base::passed_fd(fd.release());
  return w.kernel.get();
}

int lost() {
  host::world().kernel = base::passed_fd();
  return ERR_IO;
}

}  // namespace

int ioctl(uint32_t device, uint32_t request, void* arg) {
  int error = 0;
  if (host::take_fault("ioctl", &error)) return error;
  const Argument* a = find_argument(device, request);
  if (a == nullptr || (a->size > 0 && arg == nullptr)) return ERR_INVALID_ARGS;
  const int fd = kernel_socket();
  if (fd < 0) return ERR_NOT_FOUND;

  const bool sends = a->direction == kIn || a->direction == kInOut;
  std::string call = base::le32_bytes(device) + base::le32_bytes(request) +
                     base::le32_bytes(sends ? static_cast<uint32_t>(a->size) : 0);
  if (sends) call.append(static_cast<const char*>(arg), a->size);
  if (!host::send_frame(fd, call)) return lost();

  char reply[4096];
  // The answer carries no descriptors: any beside it are let go.
  const ssize_t n = base::receive_message(fd, reply, sizeof reply).size;
  if (n < 8 || base::load_le32(reply + 4) != static_cast<size_t>(n) - 8) return lost();
  const int result = static_cast<int32_t>(base::load_le32(reply));
  if (a->direction == kOut || a->direction == kInOut) {
    std::memcpy(arg, reply + 8, std::min(a->size, static_cast<size_t>(n) - 8));
  }
  return result;
}

}  // namespace trusty
