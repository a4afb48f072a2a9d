// Channels: one connected sequenced-packet socket, with the peer's buffers counted by credits.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/endian.h"
#include "trusty/manifest.h"
#include "world.h"

namespace trusty {

using host::Channel;
using host::Greeting;

namespace {

// What a secure client offers in its HELLO.
constexpr uint32_t kClientBufs = 1;
// With the single buffer above, a peer may have one message of up to 4096 bytes outstanding until
// put_msg returns the credit.
constexpr uint32_t kClientBufSize = 4096;

// Returns a connected, non-blocking socket that the caller must own, or -1 on any failure. A path
// that leaves no room for its terminator in sun_path is refused before the copy.
int open_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path.c_str());
  base::unique_fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return -1;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd.release();
}

bool peer_closed(int fd) {
  // No events are requested, so waiting data does not count; poll reports POLLHUP and POLLERR
  // regardless. The zero timeout keeps it from blocking.
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// The buffer count and size offered here are the limits take_frames later holds the peer to, so
// both must be set before the call.
bool send_hello(Channel& channel) {
  Greeting hello;
  std::memcpy(hello.uuid, &trusty_app_manifest.uuid, sizeof hello.uuid);
  hello.recv_bufs = channel.bufs;
  hello.recv_buf_size = channel.buf_size;
  return host::send_frame(channel.fd.get(), host::encode_greeting(host::kHello, hello));
}

// Finishes an asynchronous connect once the ACCEPT is there, and changes nothing while no frame
// has arrived. A closed socket or any other frame sets hung_up but leaves connecting set, which
// makes channel_events report the hang-up alone.
void take_accept(Channel& channel) {
  std::vector<uint8_t> frame;
  const host::Receive r = host::receive_frame(channel.fd.get(), &frame);
  if (r == host::Receive::none) return;
  Greeting accepted;
  if (r == host::Receive::closed || !host::decode_greeting(host::kAccept, frame, &accepted)) {
    channel.hung_up = true;
    return;
  }
  channel.connecting = false;
  channel.ready_pending = true;
  channel.send_credits = accepted.recv_bufs;
  channel.peer_buf_size = accepted.recv_buf_size;
}

// Takes credits and messages that have arrived. DATA beyond the channel's own buffers waits in
// the socket; DATA larger than a buffer breaks the protocol and counts as a hang-up.
void take_frames(Channel& channel) {
  for (;;) {
    std::vector<uint8_t> frame;
    // This first call only looks at the frame, so it can stay in the socket when no buffer is
    // free. Credits queued behind such a DATA frame wait with it.
    const host::Receive r = host::receive_frame(channel.fd.get(), &frame, true);
    if (r == host::Receive::none) return;
    if (r == host::Receive::closed) {
      channel.hung_up = true;
      return;
    }
    const uint32_t type = host::frame_type(frame);
    if (type == host::kData && channel.filled.size() + channel.taken.size() >= channel.bufs) {
      // The unread DATA frame hides the end of the stream from receive_frame, so the hang-up has
      // to be asked for separately.
      if (peer_closed(channel.fd.get())) channel.hung_up = true;
      return;
    }
    host::receive_frame(channel.fd.get(), &frame);
    channel.active = host::Clock::now();
    if (type == host::kCredit && frame.size() == 8) {
      const uint32_t count = base::load_le32(&frame[4]);
      // Adds at most what still fits: with 5 credits and a count of UINT32_MAX, it adds UINT32_MAX
      // - 5 and the sum stops at UINT32_MAX instead of wrapping.
      channel.send_credits += std::min(count, UINT32_MAX - channel.send_credits);
      // The event is raised only after send_msg was refused for lack of credit, not for every
      // credit that arrives.
      if (channel.send_blocked) {
        channel.send_blocked = false;
        channel.unblocked_pending = true;
      }
    } else if (type == host::kData && frame.size() - 4 <= channel.buf_size) {
      // The four type bytes are dropped: a frame of 4100 bytes just fills a client's buffer of
      // 4096.
      channel.filled.push_back(
          {channel.next_id++, std::vector<uint8_t>(frame.begin() + 4, frame.end())});
    } else {
      // Reached by an unknown type, a credit of the wrong size or oversized DATA. Messages already
      // in filled can still be taken.
      channel.hung_up = true;
      return;
    }
  }
}

}  // namespace

namespace host {

// Moves the channel forward as far as its socket allows, then reports its state. READY and
// SEND_UNBLOCKED are cleared as they are reported, so a caller that discards the result loses
// them; MSG returns until filled is empty, and HUP stays.
uint32_t channel_events(Channel& channel) {
  if (channel.awaiting_port) {
    // Each call makes one attempt; until the port exists the channel has no descriptor to poll,
    // and the wait must come back to try again.
    channel.fd = base::passed_fd(open_socket(channel.port_path));
    if (!channel.fd.valid()) return IPC_HANDLE_POLL_NONE;
    channel.awaiting_port = false;
    if (!send_hello(channel)) channel.hung_up = true;
  }
  if (channel.connecting) {
    take_accept(channel);
    if (channel.connecting) return channel.hung_up ? IPC_HANDLE_POLL_HUP : IPC_HANDLE_POLL_NONE;
  }
  // Runs in the same call that took the ACCEPT, so READY and MSG can be reported together.
  if (!channel.hung_up) take_frames(channel);
  uint32_t bits = IPC_HANDLE_POLL_NONE;
  if (std::exchange(channel.ready_pending, false)) bits |= IPC_HANDLE_POLL_READY;
  if (!channel.filled.empty()) bits |= IPC_HANDLE_POLL_MSG;
  if (channel.hung_up) bits |= IPC_HANDLE_POLL_HUP;
  if (std::exchange(channel.unblocked_pending, false)) bits |= IPC_HANDLE_POLL_SEND_UNBLOCKED;
  return bits;
}

}  // namespace host

// Opens the port's socket, sends HELLO and, unless the connect is asynchronous, blocks until the
// ACCEPT arrives. A name with a slash is refused, which keeps the lookup to direct entries of the
// port folder.
int connect(const char* name, uint32_t flags) {
  int error = 0;
  if (host::take_fault("connect", &error)) return error;
  if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) {
    return ERR_INVALID_ARGS;
  }
  const std::string path = host::secure_path(std::string("port/") + name);
  const bool async = (flags & IPC_CONNECT_ASYNC) != 0;
  Channel channel;
  channel.bufs = kClientBufs;
  channel.buf_size = kClientBufSize;
  channel.connecting = true;
  for (;;) {
    channel.fd = base::passed_fd(open_socket(path));
    if (channel.fd.valid()) break;
    // A missing port gives ERR_NOT_FOUND without the wait flag, a sleeping retry with it, and an
    // immediate handle when both flags are set.
    if ((flags & IPC_CONNECT_WAIT_FOR_PORT) == 0) return ERR_NOT_FOUND;
    if (async) {
      // The waits look for the port from now on.
      channel.port_path = path;
      channel.awaiting_port = true;
      return host::add_handle({std::move(channel), nullptr});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(host::kPortRetryMs));
  }
  if (!send_hello(channel)) return ERR_CHANNEL_CLOSED;
  // An asynchronous channel keeps connecting set, and channel_events takes its ACCEPT later and
  // raises READY. The blocking path reads the ACCEPT here and raises no READY.
  if (!async) {
    std::vector<uint8_t> frame;
    Greeting accepted;
    if (host::receive_frame_blocking(channel.fd.get(), &frame) != host::Receive::frame ||
        !host::decode_greeting(host::kAccept, frame, &accepted)) {
      return ERR_CHANNEL_CLOSED;
    }
    channel.connecting = false;
    channel.send_credits = accepted.recv_bufs;
    channel.peer_buf_size = accepted.recv_buf_size;
  }
  return host::add_handle({std::move(channel), nullptr});
}

// Joins the pieces behind one type word and sends them as a single packet, which costs one credit
// however many pieces there are. Refused messages cost none.
int send_msg(handle_t h, ipc_msg_t* msg) {
  int error = 0;
  if (host::take_fault("send_msg", &error)) return error;
  Channel* channel = host::find_channel(h);
  if (channel == nullptr || msg == nullptr || (msg->num_iov > 0 && msg->iov == nullptr)) {
    return ERR_INVALID_ARGS;
  }
  if (channel->connecting || channel->awaiting_port) return ERR_NOT_READY;
  if (channel->hung_up) return ERR_CHANNEL_CLOSED;
  std::string frame = base::le32_bytes(host::kData);
  for (uint32_t i = 0; i < msg->num_iov; ++i) {
    if (msg->iov[i].len > 0 && msg->iov[i].base == nullptr) return ERR_INVALID_ARGS;
    frame.append(static_cast<const char*>(msg->iov[i].base), msg->iov[i].len);
  }
  const size_t length = frame.size() - 4;
  // Checked before the credits, so a message that can never fit is not reported as a full queue.
  if (length > channel->peer_buf_size) return ERR_INVALID_ARGS;
  if (channel->send_credits == 0) {
    channel->send_blocked = true;
    return ERR_NOT_ENOUGH_BUFFER;
  }
  if (!host::send_frame(channel->fd.get(), frame)) {
    channel->hung_up = true;
    return ERR_CHANNEL_CLOSED;
  }
  // With one credit, the first message brings the count to 0 and the next is refused until
  // take_frames has read the peer's credit; send_msg does not read the socket itself.
  --channel->send_credits;
  channel->active = host::Clock::now();
  return static_cast<int>(length);
}

// Hands out only what take_frames has already queued, without reading the socket. The message
// moves to taken but still occupies its buffer, because take_frames counts both lists.
int get_msg(handle_t h, ipc_msg_info_t* info) {
  int error = 0;
  if (host::take_fault("get_msg", &error)) return error;
  Channel* channel = host::find_channel(h);
  if (channel == nullptr || info == nullptr) return ERR_INVALID_ARGS;
  if (channel->filled.empty()) return ERR_NO_MSG;
  channel->taken.push_back(std::move(channel->filled.front()));
  channel->filled.pop_front();
  info->len = channel->taken.back().bytes.size();
  info->id = channel->taken.back().id;
  info->num_handles = 0;
  return NO_ERROR;
}

int read_msg(handle_t h, uint32_t msg_id, uint32_t offset, ipc_msg_t* msg) {
  int error = 0;
  if (host::take_fault("read_msg", &error)) return error;
  Channel* channel = host::find_channel(h);
  if (channel == nullptr || msg == nullptr || (msg->num_iov > 0 && msg->iov == nullptr)) {
    return ERR_INVALID_ARGS;
  }
  auto it = std::find_if(channel->taken.begin(), channel->taken.end(),
                         [msg_id](const host::Message& m) { return m.id == msg_id; });
  // An offset equal to the length is allowed and copies 0 bytes.
  if (it == channel->taken.end() || offset > it->bytes.size()) return ERR_INVALID_ARGS;
  size_t at = offset;
  // From a 10-byte message at offset 4, pieces of 4 and 8 bytes receive 4 and 2, and the result is
  // 6. The message stays in taken, so it can be read again or in parts.
  for (uint32_t i = 0; i < msg->num_iov && at < it->bytes.size(); ++i) {
    const size_t n = std::min(msg->iov[i].len, it->bytes.size() - at);
    if (n > 0 && msg->iov[i].base == nullptr) return ERR_INVALID_ARGS;
    std::memcpy(msg->iov[i].base, it->bytes.data() + at, n);
    at += n;
  }
  return static_cast<int>(at - offset);
}

int put_msg(handle_t h, uint32_t msg_id) {
  int error = 0;
  if (host::take_fault("put_msg", &error)) return error;
  Channel* channel = host::find_channel(h);
  if (channel == nullptr) return ERR_INVALID_ARGS;
  auto it = std::find_if(channel->taken.begin(), channel->taken.end(),
                         [msg_id](const host::Message& m) { return m.id == msg_id; });
  if (it == channel->taken.end()) return ERR_INVALID_ARGS;
  // Frees the buffer before the peer is told of it. The id is then unknown, so a second put_msg
  // fails and cannot grant an extra credit.
  channel->taken.erase(it);
  // A peer that has gone cannot use the credit; that shows at the next wait.
  host::send_frame(channel->fd.get(), host::encode_credit(1));
  return NO_ERROR;
}

}  // namespace trusty
