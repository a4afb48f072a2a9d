/*
 * Plays the listening end of a local socket for tests, for stream, packet and datagram types. One
 * route serves a single connection: accept() sets conn_, and the send and read methods use it. The
 * other serves many: accept_pending() gathers connections in others_, and send_to_all() writes to
 * these and to conn_. Datagram sockets have no connections, so the listener itself carries the
 * messages and replies go to the last sender read.
 */
#include "htest/socket_peer.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace htest {

namespace {

int wait_ms(std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Clamped at 0 because poll() takes a negative timeout as waiting without end.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or error also counts, so true means that a read won't block, not that bytes are
  // there.
  return poll(&p, 1, ms) == 1;
}

}  // namespace

SocketPeer::SocketPeer(const std::string& path, int type) : type_(type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, since strcpy() below also needs room for
  // the final zero.
  if (path.size() >= sizeof addr.sun_path)
    throw std::runtime_error("socket path too long: " + path);
  std::strcpy(addr.sun_path, path.c_str());
  // bind() fails when the name already exists, for example as a socket left by an earlier run.
  unlink(path.c_str());
  listener_.reset(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!listener_.valid() ||
      bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type != SOCK_DGRAM && listen(listener_.get(), 4) != 0)) {
    throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(errno));
  }
}

bool SocketPeer::accept(std::chrono::milliseconds timeout) {
  if (!readable(listener_.get(), static_cast<int>(timeout.count()))) return false;
  // For datagrams true means that a message is waiting. The message stays queued, and its sender
  // is unknown until read_message().
  if (type_ == SOCK_DGRAM) return true;
  conn_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return conn_.valid();
}

int SocketPeer::connection() const { return type_ == SOCK_DGRAM ? listener_.get() : conn_.get(); }

void SocketPeer::send(const std::string& bytes) {
  ssize_t sent;
  if (type_ == SOCK_DGRAM) {
    // The address comes from read_message(), so a datagram must have been read before the first
    // reply.
    sent = ::sendto(listener_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&sender_), sender_len_);
  } else {
    size_t done = 0;
    sent = 0;
    while (done < bytes.size()) {
      // A stream may take part of the data, so the rest is offered again. Stopping early leaves
      // done short, which the check below turns into an exception.
      sent = ::send(conn_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) break;
      done += static_cast<size_t>(sent);
    }
    sent = static_cast<ssize_t>(done);
  }
  if (sent != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error(std::string("the peer cannot send: ") + std::strerror(errno));
  }
}

std::optional<std::string> SocketPeer::read_exact(size_t count, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string data(count, '\0');
  size_t got = 0;
  while (got < count) {
    // One deadline spans all the pieces. On a timeout or a close, bytes already taken from the
    // socket are discarded.
    if (!readable(connection(), wait_ms(end))) return std::nullopt;
    const ssize_t n = ::recv(connection(), data.data() + got, count - got, 0);
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return data;
}

std::optional<std::string> SocketPeer::read_message(std::chrono::milliseconds timeout,
                                                    size_t max_size) {
  if (!readable(connection(), static_cast<int>(timeout.count()))) return std::nullopt;
  // Also the limit of one read: the part of a longer packet or datagram beyond max_size is lost.
  // On a stream this returns whatever has arrived, not a message with known bounds.
  std::string buffer(max_size, '\0');
  ssize_t n;
  if (type_ == SOCK_DGRAM) {
    // recvfrom() overwrites the length with the actual size, so it is reset to the full capacity
    // before every call.
    sender_len_ = sizeof sender_;
    n = ::recvfrom(connection(), buffer.data(), buffer.size(), 0,
                   reinterpret_cast<sockaddr*>(&sender_), &sender_len_);
  } else {
    n = ::recv(connection(), buffer.data(), buffer.size(), 0);
  }
  // An empty message looks the same as a closed connection here: both give nullopt.
  if (n <= 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

bool SocketPeer::quiet(std::chrono::milliseconds time) {
  return !readable(connection(), static_cast<int>(time.count()));
}

void SocketPeer::hang_up() { conn_.reset(); }

size_t SocketPeer::accept_pending() {
  if (type_ != SOCK_DGRAM) {
    // The zero timeout takes what is queued now without waiting. The result can include
    // connections whose far end is gone, because those are dropped when a send to them fails.
    while (readable(listener_.get(), 0)) {
      base::unique_fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.valid()) break;
      others_.push_back(std::move(fd));
    }
  }
  return others_.size() + (conn_.valid() ? 1 : 0);
}

bool SocketPeer::wait_connections(size_t count, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (accept_pending() < count) {
    // Wakes when a client connects, and the loop then counts again. After a timeout one last count
    // catches a late arrival.
    if (!readable(listener_.get(), wait_ms(end))) return accept_pending() >= count;
  }
  return true;
}

size_t SocketPeer::send_to_all(const std::string& bytes) {
  // Clients that have connected but aren't accepted yet must be taken in first, or they would miss
  // these bytes.
  accept_pending();
  auto deliver = [&bytes](const base::unique_fd& fd) {
    return ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  };
  size_t sent = 0;
  if (conn_.valid()) {
    if (deliver(conn_)) {
      ++sent;
    } else {
      // A connection that can't take the whole message is closed and left out of the count, so
      // later sends skip it.
      conn_.reset();
    }
  }
  for (auto it = others_.begin(); it != others_.end();) {
    if (deliver(*it)) {
      ++sent;
      ++it;
    } else {
      it = others_.erase(it);
    }
  }
  return sent;
}

void SocketPeer::hang_up_all() {
  // The listener stays open, so clients can connect again afterwards.
  conn_.reset();
  others_.clear();
}

}  // namespace htest
