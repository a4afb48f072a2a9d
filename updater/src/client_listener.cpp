/*
 * Opens the daemon's Unix socket and turns each client that connects into a running
 * ClientConnection. bind_client_socket() has to succeed first; serve_clients() then starts a loop
 * with one accept or one pause outstanding at a time. A connection admitted by the registry
 * becomes the driver's current client and starts reading, while one that is refused is closed.
 * When a call signals that it is done, the sender made here has a worker process the next queued
 * request.
 */
#include "client_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "client_connection.h"
#include "log.h"

namespace updater {

namespace {

constexpr std::string_view target = "updater::client_listener";
// How long accepting waits after an error that passes: shortly when a connection made room,
// longer when none could.
constexpr auto kRoomWait = std::chrono::milliseconds(10);
constexpr auto kNoRoomWait = std::chrono::seconds(1);

using boost::asio::local::stream_protocol;

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Errors of accept that pass: out of descriptors or memory, or a client gone before it was
// taken.
bool passes(const boost::system::error_code& error) {
  // The numbers below are errno values and mean something else in another category.
  if (error.category() != boost::system::system_category()) return false;
  const int value = error.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM ||
         value == ECONNABORTED;
}

// The accept loop. The accepted sockets, and with them the connection tasks and done tasks, run
// on the worker pool, not on the acceptor's strand, which a periodic check holds while it runs.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  // The acceptor is held by reference and must outlive the loop. The pause timer uses the
  // acceptor's executor, so its handler runs where the accept handlers run, and paused_ needs no
  // lock.
  AcceptLoop(Acceptor& acceptor, boost::asio::any_io_executor workers,
             std::shared_ptr<DispatchState> dispatch, std::shared_ptr<ConnectionRegistry> registry,
             std::function<void()> on_end)
      : acceptor_(acceptor),
        workers_(std::move(workers)),
        dispatch_(std::move(dispatch)),
        registry_(std::move(registry)),
        on_end_(std::move(on_end)),
        pause_(acceptor.get_executor()) {}

  // The pending handler holds the loop through shared_from_this(), so the loop lives as long as an
  // accept or a pause is outstanding and is destroyed when a handler starts neither.
  void next() {
    acceptor_.async_accept(workers_, [self = shared_from_this()](
                                         const boost::system::error_code& error,
                                         stream_protocol::socket socket) {
      self->on_accept(error, std::move(socket));
    });
  }

 private:
  void on_accept(const boost::system::error_code& error, stream_protocol::socket socket) {
    // Nothing is wrong with the listener in these cases, so accepting is tried again without a
    // wait.
    if (error == boost::asio::error::interrupted || error == boost::asio::error::would_block ||
        error == boost::asio::error::try_again) {
      next();
      return;
    }
    if (error && passes(error)) {
      wait_out(error);
      return;
    }
    // Any other error ends the loop, including the abort that closing the acceptor causes: on_end_
    // is called and no further accept is started.
    if (error) {
      log(Level::Error, target, "Error in for_each: ", os_error_text(error.value()));
      on_end_();
      return;
    }
    if (paused_) {
      paused_ = false;
      log(Level::Info, target, "Accepting connections again");
    }
    log(Level::Debug, target, "Got connection: UnixStream { fd: ", socket.native_handle(), " }");
    auto connection = std::make_shared<ClientConnection>(std::move(socket), dispatch_, registry_);
    // Asked before the client slot is set, so a refused connection never displaces the current
    // client.
    if (!registry_->admit(connection->registration())) {
      log(Level::Debug, target, "Refused the connection: each of the ", registry_->bound(),
          " held has a call in progress");
      connection->refuse();
      next();
      return;
    }
    OutgoingSender sender(connection);
    const DoneSender done = make_done_sender(workers_, dispatch_);
    {
      // The driver and its client slot are guarded by this lock. The slot is overwritten, so the
      // driver's requests go to the connection admitted last.
      std::lock_guard lock(dispatch_->driver->lock);
      dispatch_->driver->driver.client = ClientSlot{sender, dispatch_};
    }
    connection->start(std::move(sender), done);
    next();
  }

  // An error that passes is logged once while it lasts; the connection idle longest makes room,
  // and accepting goes on after a short wait.
  void wait_out(const boost::system::error_code& error) {
    if (!paused_) {
      paused_ = true;
      log(Level::Error, target, "Accepting paused: ", os_error_text(error.value()));
    }
    // No accept is outstanding during the wait; new clients stay in the socket's listen queue
    // meanwhile.
    pause_.expires_after(registry_->make_room() ? kRoomWait : kNoRoomWait);
    pause_.async_wait([self = shared_from_this()](const boost::system::error_code& waited) {
      // A cancelled wait or an acceptor closed in the meantime ends the loop quietly, without
      // on_end_.
      if (!waited && self->acceptor_.is_open()) self->next();
    });
  }

  Acceptor& acceptor_;
  boost::asio::any_io_executor workers_;
  std::shared_ptr<DispatchState> dispatch_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::function<void()> on_end_;
  boost::asio::steady_timer pause_;
  bool paused_ = false;
};

}  // namespace

bool bind_client_socket(const std::string& path, Acceptor& acceptor) {
  std::error_code ignored;
  // A socket file left by an earlier run would make bind() fail with EADDRINUSE. A failure to
  // remove it is ignored here because bind() then reports the trouble.
  std::filesystem::remove(path, ignored);
  const auto fail = [&](int error) {
    log(Level::Error, target, "Unable to bind socket at ", path, " : ", os_error_text(error));
    return false;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison keeps a byte for the terminating zero: with the 108 bytes of Linux the longest
  // path accepted is 107. The zero itself comes from the cleared address, as memcpy does not write
  // one.
  if (path.size() >= sizeof address.sun_path) return fail(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  boost::system::error_code error;
  // Once this succeeds the acceptor owns the descriptor; until then each failure path closes it
  // here.
  acceptor.assign(stream_protocol(), fd, error);
  if (error) {
    ::close(fd);
    return fail(error.value());
  }
  log(Level::Debug, target, "Starting socket listener");
  return true;
}

DoneSender make_done_sender(const boost::asio::any_io_executor& executor,
                            const std::shared_ptr<DispatchState>& dispatch) {
  // Held weakly because the state's pending entries hold done senders, and a strong pointer would
  // keep the state alive through itself. The work is posted, so a caller that signals never waits
  // for the state's lock; after the state is gone, a signal does nothing.
  return DoneSender([executor, weak = std::weak_ptr<DispatchState>(dispatch)] {
    boost::asio::post(executor, [weak] {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->lock);
        process_next_request(*state);
      }
    });
  });
}

void serve_clients(Acceptor& acceptor, const boost::asio::any_io_executor& workers,
                   const std::shared_ptr<DispatchState>& dispatch, std::function<void()> on_end,
                   std::shared_ptr<ConnectionRegistry> registry) {
  if (!registry) registry = std::make_shared<ConnectionRegistry>(connection_bound(0));
  // The temporary pointer may go at the end of the statement: the accept started by next() keeps
  // the loop alive, and this function returns without waiting for clients.
  std::make_shared<AcceptLoop>(acceptor, workers, dispatch, std::move(registry),
                               std::move(on_end))
      ->next();
}

}  // namespace updater
