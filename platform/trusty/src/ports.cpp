// Ports: a listening sequenced-packet socket with a lock file that names its owner.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "trusty/manifest.h"
#include "world.h"

namespace trusty {

using host::Channel;
using host::Clock;
using host::Greeting;
using host::PendingClient;
using host::Port;

namespace {

bool out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Reads a waiting client's HELLO. False when the client is to be closed without an ACCEPT: it
// closed before it greeted, greeted badly, belongs to a class the port does not let in, or has
// not greeted within the limit.
bool read_hello(const Port& port, PendingClient& client, Clock::time_point now) {
  std::vector<uint8_t> frame;
  const host::Receive r = host::receive_frame(client.fd.get(), &frame);
  if (r == host::Receive::none) return now - client.accepted < host::kHelloLimit;
  const bool greeted =
      r == host::Receive::frame && host::decode_greeting(host::kHello, frame, &client.hello);
  const uint32_t needed = (client.hello.flags & host::kNonSecureClient) != 0
                              ? IPC_PORT_ALLOW_NS_CONNECT
                              : IPC_PORT_ALLOW_TA_CONNECT;
  client.greeted = greeted && (port.flags & needed) != 0;
  return client.greeted;
}

// Closes a client without an ACCEPT. Its close is made in the background (see world.h); it is
// shut down here, so that the client sees it closed at once and nothing more comes.
void refuse(PendingClient& client) { ::shutdown(client.fd.get(), SHUT_RDWR); }

// Closes the oldest client that has not greeted, to make room; false when there is none. A
// HELLO that has arrived since the port last looked is read first: that client is greeted and
// stays, and the next one makes room.
bool drop_oldest_ungreeted(Port& port, Clock::time_point now) {
  for (auto it = port.pending.begin(); it != port.pending.end(); ++it) {
    if (it->greeted || (read_hello(port, *it, now) && it->greeted)) continue;
    refuse(*it);
    port.pending.erase(it);
    return true;
  }
  return false;
}

// Makes room for one more connection: the port's oldest that has not greeted, or else the
// accepted channel idle longest; false when none can be closed.
bool make_room(Port& port, Clock::time_point now) {
  return drop_oldest_ungreeted(port, now) || host::close_idlest_channel();
}

// Reads the HELLOs that have come, then takes new connections (each one's HELLO read at once,
// as it has usually come with it). Connections that have not greeted are bounded in number and
// in time, and all connections together by host::connection_bound(): past it the port closes
// the oldest that has not greeted or the idlest channel to take the new one. Out of descriptors
// all the same, it closes the oldest that has not greeted. With none to close, it takes nothing
// for a while rather than look again at once.
void take_clients(Port& port) {
  const Clock::time_point now = Clock::now();
  for (auto it = port.pending.begin(); it != port.pending.end();) {
    if (it->greeted || read_hello(port, *it, now)) {
      ++it;
    } else {
      refuse(*it);
      it = port.pending.erase(it);
    }
  }
  // At most a backlog's worth a call, so that a flood of connections cannot hold the caller.
  for (size_t taken = 0; taken < host::kMaxUngreeted && now >= port.paused_until;) {
    base::passed_fd fd(::accept4(port.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      if (!out_of_descriptors(errno)) break;
      if (!drop_oldest_ungreeted(port, now)) port.paused_until = now + host::kAcceptPause;
      continue;
    }
    ++taken;
    PendingClient client{std::move(fd), false, {}, now};
    // Room is made before the HELLO is read, so that the table has room for what it carries.
    if (host::connections_held() >= host::connection_bound() && !make_room(port, now)) {
      refuse(client);
      port.paused_until = now + host::kAcceptPause;
      continue;
    }
    if (!read_hello(port, client, now)) {
      refuse(client);
      continue;
    }
    port.pending.push_back(std::move(client));
    const auto ungreeted = std::count_if(port.pending.begin(), port.pending.end(),
                                         [](const PendingClient& c) { return !c.greeted; });
    if (static_cast<size_t>(ungreeted) > host::kMaxUngreeted) drop_oldest_ungreeted(port, now);
  }
}

}  // namespace

namespace host {

uint32_t port_events(Port& port) {
  take_clients(port);
  for (const PendingClient& client : port.pending) {
    if (client.greeted) return IPC_HANDLE_POLL_READY;
  }
  return IPC_HANDLE_POLL_NONE;
}

Clock::time_point port_deadline(const Port& port) {
  Clock::time_point deadline = Clock::time_point::max();
  if (port.paused_until > Clock::now()) deadline = port.paused_until;
  for (const PendingClient& client : port.pending) {
    if (!client.greeted) deadline = std::min(deadline, client.accepted + kHelloLimit);
  }
  return deadline;
}

}  // namespace host

int port_create(const char* name, uint32_t num_recv_bufs, uint32_t recv_buf_size, uint32_t flags) {
  int error = 0;
  if (host::take_fault("port_create", &error)) return error;
  if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr || num_recv_bufs == 0 ||
      recv_buf_size == 0) {
    return ERR_INVALID_ARGS;
  }
  Port port;
  port.name = name;
  port.path = host::secure_path(std::string("port/") + name);
  port.lock_path = port.path + ".lock";
  port.num_bufs = num_recv_bufs;
  port.buf_size = recv_buf_size;
  port.flags = flags;

  port.lock.reset(::open(port.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!port.lock.valid()) return ERR_GENERIC;
  if (::flock(port.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? ERR_ALREADY_EXISTS : ERR_GENERIC;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (port.path.size() >= sizeof addr.sun_path) return ERR_INVALID_ARGS;
  std::strcpy(addr.sun_path, port.path.c_str());
  // Nobody holds the lock, so a socket left at the path belongs to an owner that is gone.
  ::unlink(port.path.c_str());
  port.fd = base::passed_fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!port.fd.valid() ||
      ::bind(port.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(port.path.c_str(), 0666) != 0 || ::listen(port.fd.get(), 16) != 0) {
    ::unlink(port.path.c_str());
    return ERR_GENERIC;
  }
  host::World& w = host::world();
  const bool first = w.first_port == INVALID_IPC_HANDLE;
  const handle_t h = host::add_handle({std::move(port), nullptr});
  if (first) {
    w.first_port = h;
    host::open_control(name);
  }
  return h;
}

int accept(handle_t port_handle, uuid_t* peer_uuid) {
  int error = 0;
  if (host::take_fault("accept", &error)) return error;
  Port* port = host::find_port(port_handle);
  if (port == nullptr) return ERR_INVALID_ARGS;
  take_clients(*port);
  auto it = port->pending.begin();
  while (it != port->pending.end() && !it->greeted) ++it;
  if (it == port->pending.end()) return ERR_NO_MSG;

  Channel channel;
  channel.fd = std::move(it->fd);
  channel.from_port = true;
  channel.send_credits = it->hello.recv_bufs;
  channel.peer_buf_size = it->hello.recv_buf_size;
  channel.bufs = port->num_bufs;
  channel.buf_size = port->buf_size;
  if (peer_uuid != nullptr) std::memcpy(peer_uuid, it->hello.uuid, sizeof *peer_uuid);
  port->pending.erase(it);

  Greeting accept_frame;
  std::memcpy(accept_frame.uuid, &trusty_app_manifest.uuid, sizeof accept_frame.uuid);
  accept_frame.recv_bufs = channel.bufs;
  accept_frame.recv_buf_size = channel.buf_size;
  // A client that has gone already shows up as a hang-up on the new channel.
  if (!host::send_frame(channel.fd.get(), host::encode_greeting(host::kAccept, accept_frame))) {
    channel.hung_up = true;
  }
  const handle_t h = host::add_handle({std::move(channel), nullptr});
  host::world().accepted.push_back(h);
  return h;
}

}  // namespace trusty
