#include "client_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>

#include "base/passed_fds.h"
#include "codec.h"
#include "log.h"

namespace updater {

namespace {

constexpr std::string_view target = "updater::client_listener";
constexpr size_t backpressure_bytes = 8192;

using boost::asio::local::stream_protocol;

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// One client connection: its reader and its writer run on one strand.
class Connection : public OutgoingSink, public std::enable_shared_from_this<Connection> {
 public:
  Connection(stream_protocol::socket socket, std::shared_ptr<DispatchState> dispatch)
      : socket_(std::move(socket)),
        strand_(boost::asio::make_strand(socket_.get_executor())),
        dispatch_(std::move(dispatch)) {}

  // Starts the reader; the connection keeps a sender of its own queue while it reads.
  void start(OutgoingSender reader_sender, DoneSender done) {
    reader_sender_ = std::move(reader_sender);
    done_ = std::move(done);
    boost::asio::post(strand_, [self = shared_from_this()] { self->read(); });
  }

  void push(std::string payload) override {
    boost::asio::post(strand_, [self = shared_from_this(), payload = std::move(payload)]() mutable {
      if (self->write_failed_) return;
      self->outgoing_.push_back(std::move(payload));
      self->pump();
    });
  }

  bool reader_ended() const override { return reader_gone_; }

  void senders_gone() override {
    // Runs from a sender's destructor, possibly on any thread; the connection object outlives it
    // through the posted task.
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->senders_gone_ = true;
      self->maybe_finish();
    });
  }

 private:
  // Waits until the socket is readable, then receives what is there. The protocol carries no
  // descriptors: a client that passes some has them let go (base::passed_fd), never closed on
  // this worker, and its bytes are read like any others.
  void read() {
    socket_.async_wait(
        stream_protocol::socket::wait_read,
        boost::asio::bind_executor(
            strand_, [self = shared_from_this()](const boost::system::error_code& error) {
              self->on_readable(error);
            }));
  }

  void on_readable(const boost::system::error_code& error) {
    if (error || closed_) {
      on_read(error ? error : boost::asio::error::operation_aborted, 0);
      return;
    }
    const base::ReceivedMessage got =
        base::receive_message(socket_.native_handle(), chunk_.data(), chunk_.size(), MSG_DONTWAIT);
    if (got.size > 0) {
      on_read({}, static_cast<size_t>(got.size));
    } else if (got.size == 0) {
      on_read(boost::asio::error::eof, 0);
    } else if (got.error == EAGAIN || got.error == EWOULDBLOCK || got.error == EINTR) {
      read();
    } else {
      on_read(boost::system::error_code(got.error, boost::system::system_category()), 0);
    }
  }

  void on_read(const boost::system::error_code& error, size_t got) {
    if (!error) {
      read_buffer_.append(chunk_.data(), got);
      if (!deliver_frames()) return;
      read();
      return;
    }
    if (error == boost::asio::error::eof) {
      if (!deliver_frames()) return;
      if (!read_buffer_.empty())
        log(Level::Error, target, "Error in filter_map: bytes remaining on stream");
    } else if (error != boost::asio::error::operation_aborted && !closed_) {
      log(Level::Error, target, "Error in filter_map: ", os_error_text(error.value()));
    }
    end_reader();
  }

  // Hands every complete frame to the frame handler; false when the connection was closed.
  bool deliver_frames() {
    std::string payload;
    for (;;) {
      const DecodeStatus status = decode_frame(read_buffer_, payload);
      if (status == DecodeStatus::NeedMore) return true;
      if (status == DecodeStatus::TooLarge) {
        close();
        end_reader();
        return false;
      }
      // Decoded before the lock is taken, so a large frame holds up no other connection.
      auto message = decode_frame_payload(payload);
      if (!message) continue;
      std::lock_guard lock(dispatch_->lock);
      handle_message(*dispatch_, std::move(*message), reader_sender_, done_);
    }
  }

  void end_reader() {
    if (reader_ended_) return;
    reader_ended_ = true;
    // Set before the lock is taken: a call that registers its requests under the lock later
    // sees it and fails them itself.
    reader_gone_ = true;
    {
      std::lock_guard lock(dispatch_->lock);
      connection_closed(*dispatch_, this);
    }
    reader_sender_ = OutgoingSender();
    done_ = DoneSender();
    maybe_finish();
  }

  // Moves queued payloads into the write buffer (up to the back-pressure mark) and writes.
  void pump() {
    while (!outgoing_.empty() && write_buffer_.size() < backpressure_bytes) {
      encode_frame(outgoing_.front(), write_buffer_);
      outgoing_.pop_front();
    }
    if (writing_ || write_buffer_.empty() || closed_) {
      maybe_finish();
      return;
    }
    writing_ = true;
    in_flight_.swap(write_buffer_);
    boost::asio::async_write(
        socket_, boost::asio::buffer(in_flight_),
        boost::asio::bind_executor(
            strand_, [self = shared_from_this()](const boost::system::error_code& error, size_t) {
              self->writing_ = false;
              self->in_flight_.clear();
              if (error) {
                self->write_failed_ = true;
                self->outgoing_.clear();
                self->write_buffer_.clear();
                self->close();
                return;
              }
              self->pump();
            }));
  }

  // The task ends when the reader has ended, no sender is left and everything is written.
  void maybe_finish() {
    if (reader_ended_ && senders_gone_ && !writing_ && outgoing_.empty() && write_buffer_.empty()) {
      close();
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(stream_protocol::socket::shutdown_both, ignored);
    // What a client queued and nobody read is received and let go, and the socket closed where
    // no worker waits for it.
    const int fd = socket_.release(ignored);
    if (ignored) {
      socket_.close(ignored);
      return;
    }
    base::release_connection(base::unique_fd(fd));
  }

  stream_protocol::socket socket_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<DispatchState> dispatch_;
  OutgoingSender reader_sender_;
  DoneSender done_;
  std::array<char, 65536> chunk_{};
  std::string read_buffer_;
  std::deque<std::string> outgoing_;
  std::string write_buffer_;
  std::string in_flight_;
  bool writing_ = false;
  bool write_failed_ = false;
  bool reader_ended_ = false;
  std::atomic<bool> reader_gone_{false};
  bool senders_gone_ = false;
  bool closed_ = false;
};

// The accepted sockets, and with them the connection tasks and done tasks, run on the worker
// pool, not on the acceptor's strand, which a periodic check holds while it runs.
void accept_next(Acceptor& acceptor, const boost::asio::any_io_executor& workers,
                 std::shared_ptr<DispatchState> dispatch,
                 std::shared_ptr<std::function<void()>> on_end) {
  acceptor.async_accept(workers, [&acceptor, workers, dispatch, on_end](
                                     const boost::system::error_code& error,
                                     stream_protocol::socket socket) {
    if (error == boost::asio::error::interrupted || error == boost::asio::error::would_block ||
        error == boost::asio::error::try_again) {
      accept_next(acceptor, workers, dispatch, on_end);
      return;
    }
    if (error) {
      log(Level::Error, target, "Error in for_each: ", os_error_text(error.value()));
      (*on_end)();
      return;
    }
    log(Level::Debug, target, "Got connection: UnixStream { fd: ", socket.native_handle(), " }");
    auto connection = std::make_shared<Connection>(std::move(socket), dispatch);
    OutgoingSender sender(connection);
    const DoneSender done = make_done_sender(workers, dispatch);
    {
      std::lock_guard lock(dispatch->driver->lock);
      dispatch->driver->driver.client = ClientSlot{sender, dispatch};
    }
    connection->start(std::move(sender), done);
    accept_next(acceptor, workers, dispatch, on_end);
  });
}

}  // namespace

bool bind_client_socket(const std::string& path, Acceptor& acceptor) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  const auto fail = [&](int error) {
    log(Level::Error, target, "Unable to bind socket at ", path, " : ", os_error_text(error));
    return false;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return fail(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  boost::system::error_code error;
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
                   const std::shared_ptr<DispatchState>& dispatch, std::function<void()> on_end) {
  accept_next(acceptor, workers, dispatch,
              std::make_shared<std::function<void()>>(std::move(on_end)));
}

}  // namespace updater
