#include "transport.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/endian.h"
#include "base/retry_eintr.h"
#include "platform/handset_root.h"

namespace android::binder_host {

bool send_packet(int fd, uint32_t first, const uint32_t* second, const Parcel& parcel) {
  uint8_t header[8];
  base::store_le32(header, first);
  if (second != nullptr) base::store_le32(header + 4, *second);
  iovec iov[2] = {{header, second != nullptr ? 8u : 4u},
                  {const_cast<uint8_t*>(parcel.data()), parcel.dataSize()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;

  const std::vector<int> fds = parcel.fileDescriptors();
  std::vector<char> control;
  if (!fds.empty()) {
    if (fds.size() > kMaxFds) {
      errno = EMSGSIZE;
      return false;
    }
    control.assign(CMSG_SPACE(fds.size() * sizeof(int)), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  return base::retry_eintr([&] { return sendmsg(fd, &msg, MSG_NOSIGNAL); }) >= 0;
}

std::optional<Packet> receive_packet(int fd, bool wait) {
  // A thread takes its packets into a buffer one byte larger than the largest packet taken: one
  // call takes a whole packet, and a larger one shows as cut.
  thread_local const std::unique_ptr<uint8_t[]> buffer =
      std::make_unique_for_overwrite<uint8_t[]>(kMaxPacket + 1);
  Packet packet;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(kMaxFds * sizeof(int))];
  iovec iov{buffer.get(), kMaxPacket + 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t got = base::retry_eintr([&] {
    return recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
  });
  if (got < 0) return std::nullopt;
  // Every descriptor that came is owned from here on, so that each path that does not hand it
  // on closes it: an empty packet, a cut one, one with more than kMaxFds.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        packet.fds.emplace_back(received);
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      packet.pid = cred.pid;
      packet.uid = cred.uid;
    }
  }
  if (got == 0) {
    // End of the stream, or an empty packet, which ends the connection the same way.
    packet.fds.clear();
    errno = 0;
    return std::nullopt;
  }
  const auto whole = static_cast<size_t>(got);  // the packet's own size, even when cut
  packet.refused = whole > kMaxPacket || packet.fds.size() > kMaxFds ||
                   (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  if (packet.refused) {
    packet.fds.clear();
  } else {
    packet.bytes.assign(buffer.get(), buffer.get() + whole);
  }
  return packet;
}

std::string service_path(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return {};
  }
  return platform::handset_path("/dev/binder/" + name);
}

}  // namespace android::binder_host
