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

bool send_packet(int fd, uint32_t first, const uint32_t* second, const Parcel& parcel,
                 bool wait) {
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
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  return base::retry_eintr([&] { return sendmsg(fd, &msg, flags); }) >= 0;
}

std::optional<Packet> receive_packet(int fd, bool wait) {
  // A thread takes its packets into a buffer one byte larger than the largest packet taken: one
  // call takes a whole packet, and a larger one shows as cut.
  thread_local const std::unique_ptr<uint8_t[]> buffer =
      std::make_unique_for_overwrite<uint8_t[]>(kMaxPacket + 1);
  // Every descriptor that came is owned from here on, so that each path that does not hand it
  // on lets it go: an empty packet, a cut one, one with more than kMaxFds.
  base::ReceivedMessage received = base::receive_message(fd, buffer.get(), kMaxPacket + 1,
                                                         MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
  if (received.size < 0) {
    errno = received.error;
    return std::nullopt;
  }
  Packet packet;
  packet.fds = std::move(received.fds);
  if (received.has_credentials) {
    packet.pid = received.credentials.pid;
    packet.uid = received.credentials.uid;
  }
  if (received.size == 0) {
    // End of the stream, or an empty packet, which ends the connection the same way.
    packet.fds.clear();
    errno = 0;
    return std::nullopt;
  }
  const auto whole = static_cast<size_t>(received.size);  // the packet's own size, even when cut
  packet.refused = whole > kMaxPacket || packet.fds.size() > kMaxFds ||
                   (received.flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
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
