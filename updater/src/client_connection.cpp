#include "client_connection.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/passed_fds.h"
#include "codec.h"
#include "log.h"

namespace updater {

namespace {

constexpr std::string_view target = "updater::client_listener";
// Payloads move into the write buffer up to this mark.
constexpr std::size_t kWriteBatch = 8192;
// A buffer that has held more than this is given back once it is empty.
constexpr std::size_t kKeptCapacity = 16 * 1024;
// How long a connection whose message found no room in the descriptor table waits to try again:
// shortly when another connection made room, longer when none could.
constexpr auto kRoomMade = std::chrono::milliseconds(10);
constexpr auto kNoRoomMade = std::chrono::seconds(1);

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Receives are made one at a time in the process: the descriptor table keeps room for one
// message's descriptors (connection_registry.h), not for one per worker.
std::mutex& receive_lock() {
  static std::mutex lock;
  return lock;
}

void give_back_if_large(std::string& buffer) {
  if (buffer.empty() && buffer.capacity() > kKeptCapacity) std::string().swap(buffer);
}

}  // namespace

// Counts one call of the connection in progress from the arrival of its request until the call
// signals that it is done, or until the request is dropped (an unknown name, an answer).
class ClientConnection::CallTicket {
 public:
  explicit CallTicket(std::shared_ptr<ClientConnection> connection)
      : connection_(std::move(connection)) {
    ++connection_->held_->calls;
  }
  ~CallTicket() { end(); }
  CallTicket(const CallTicket&) = delete;
  CallTicket& operator=(const CallTicket&) = delete;

  void end() {
    if (!ended_.exchange(true)) connection_->call_ended();
  }

 private:
  std::shared_ptr<ClientConnection> connection_;
  std::atomic<bool> ended_{false};
};

ClientConnection::ClientConnection(Socket socket, std::shared_ptr<DispatchState> dispatch,
                                   std::shared_ptr<ConnectionRegistry> registry)
    : socket_(std::move(socket)),
      strand_(boost::asio::make_strand(socket_.get_executor())),
      dispatch_(std::move(dispatch)),
      registry_(std::move(registry)) {}

void ClientConnection::start(OutgoingSender reader_sender, DoneSender done) {
  reader_sender_ = std::move(reader_sender);
  done_ = std::move(done);
  boost::asio::post(strand_, [self = shared_from_this()] { self->read(); });
}

void ClientConnection::refuse() {
  boost::system::error_code ignored;
  const int fd = socket_.release(ignored);
  if (!ignored) base::release_connection(base::unique_fd(fd));
}

void ClientConnection::push(std::string payload) {
  // Counted here, before the call that sends it can signal that it is done.
  ++held_->unsent;
  boost::asio::post(strand_, [self = shared_from_this(), payload = std::move(payload)]() mutable {
    if (self->write_failed_) {
      --self->held_->unsent;
      return;
    }
    self->outgoing_bytes_ += payload.size();
    self->outgoing_.push_back(std::move(payload));
    self->pump();
    // A request of the daemon's own may have gone out: its answer must be read.
    self->resume();
  });
}

void ClientConnection::senders_gone() {
  // Runs from a sender's destructor, possibly on any thread; the connection object outlives it
  // through the posted task.
  boost::asio::post(strand_, [self = shared_from_this()] {
    self->senders_gone_ = true;
    self->maybe_finish();
  });
}

std::shared_ptr<HeldConnection> ClientConnection::registration() {
  held_->make_room = [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    boost::asio::post(self->strand_, [self] {
      self->close();
      self->end_reader();
    });
  };
  return held_;
}

// Waits until the socket is readable, then receives what is there. The protocol carries no
// descriptors: a client that passes some has them let go (base::passed_fd), never closed on
// this worker, and its bytes are read like any others.
void ClientConnection::read() {
  socket_.async_wait(Socket::wait_read,
                     boost::asio::bind_executor(
                         strand_, [self = shared_from_this()](const boost::system::error_code& e) {
                           self->on_readable(e);
                         }));
}

void ClientConnection::on_readable(const boost::system::error_code& error) {
  if (error || closed_) {
    on_read(error ? error : boost::asio::error::operation_aborted, 0);
    return;
  }
  // One buffer for each worker: an idle connection holds none.
  thread_local std::array<char, 65536> chunk;
  base::ReceivedMessage got;
  {
    std::lock_guard lock(receive_lock());
    got = base::receive_message(socket_.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT);
  }
  if (got.size > 0) {
    read_buffer_.append(chunk.data(), static_cast<std::size_t>(got.size));
    on_read({}, static_cast<std::size_t>(got.size));
  } else if (got.size == 0) {
    on_read(boost::asio::error::eof, 0);
  } else if (got.error == EAGAIN || got.error == EWOULDBLOCK || got.error == EINTR) {
    read();
  } else if (got.error == EMFILE || got.error == ENFILE) {
    retry_when_room();
  } else {
    on_read(boost::system::error_code(got.error, boost::system::system_category()), 0);
  }
}

// The message waits in the socket while the descriptor table has no room for what it may
// carry: the connection idle longest makes room, and this one tries again shortly.
void ClientConnection::retry_when_room() {
  log(Level::Debug, target, "No room for a message's descriptors now; receiving again shortly");
  const bool made = registry_->make_room(held_.get());
  if (!retry_timer_) retry_timer_.emplace(strand_);
  retry_timer_->expires_after(made ? kRoomMade : kNoRoomMade);
  retry_timer_->async_wait(
      [self = shared_from_this()](const boost::system::error_code&) { self->read(); });
}

void ClientConnection::on_read(const boost::system::error_code& error, std::size_t got) {
  if (!error) {
    if (got > 0) held_->touch();
    proceed();
    return;
  }
  if (error == boost::asio::error::eof) {
    at_end_ = true;
    proceed();
    return;
  }
  if (error != boost::asio::error::operation_aborted && !closed_)
    log(Level::Error, target, "Error in filter_map: ", os_error_text(error.value()));
  end_reader();
}

// Hands the frames that have come to the frame handler while the bounds allow, then reads on;
// at the end of the stream, once every frame is handed on, the reader ends.
void ClientConnection::proceed() {
  if (reader_ended_) return;
  if (closed_) {
    end_reader();
    return;
  }
  if (!deliver_frames() || paused_) return;
  if (!at_end_) {
    read();
    return;
  }
  if (!read_buffer_.empty())
    log(Level::Error, target, "Error in filter_map: bytes remaining on stream");
  end_reader();
}

// Hands complete frames to the frame handler until the buffer holds no whole frame or the
// bounds are reached (then paused_ is set); false when the connection was closed.
bool ClientConnection::deliver_frames() {
  std::string payload;
  while (!(paused_ = over_bounds())) {
    const DecodeStatus status = decode_frame(read_buffer_, payload);
    if (status == DecodeStatus::NeedMore) break;
    if (status == DecodeStatus::TooLarge) {
      close();
      end_reader();
      return false;
    }
    // Decoded before the lock is taken, so a large frame holds up no other connection.
    auto message = decode_frame_payload(payload);
    if (!message) continue;
    std::lock_guard lock(dispatch_->lock);
    const void* connection = static_cast<const OutgoingSink*>(this);
    if (held_->calls >= kMaxCallsWhileAnswering && !is_answer(*dispatch_, *message, connection)) {
      log(Level::Error, target, "Request dropped: ", kMaxCallsWhileAnswering,
          " calls of its connection are in progress: ", log_excerpt(message->name), "#",
          message->id);
      continue;
    }
    handle_message(*dispatch_, std::move(*message), reader_sender_, request_done());
  }
  give_back_if_large(read_buffer_);
  return true;
}

bool ClientConnection::over_bounds() const {
  if (outgoing_bytes_ + write_buffer_.size() + in_flight_.size() >= kMaxUnsentBytes) return true;
  const std::size_t calls = held_->calls;
  return calls >= kMaxCallsWhileAnswering || (calls >= kMaxCallsInProgress && !owes_answers());
}

bool ClientConnection::owes_answers() const {
  std::lock_guard lock(dispatch_->lock);
  return owes_answer(*dispatch_, static_cast<const OutgoingSink*>(this));
}

DoneSender ClientConnection::request_done() {
  auto ticket = std::make_shared<CallTicket>(shared_from_this());
  return DoneSender([ticket, done = done_] {
    ticket->end();
    done.signal();
  });
}

void ClientConnection::call_ended() {
  // Only the call that brings the count below the bound can end a pause for it.
  if (held_->calls.fetch_sub(1) == kMaxCallsInProgress)
    boost::asio::post(strand_, [self = shared_from_this()] { self->resume(); });
}

void ClientConnection::resume() {
  if (!paused_ || over_bounds()) return;
  paused_ = false;
  proceed();
}

void ClientConnection::end_reader() {
  if (reader_ended_) return;
  reader_ended_ = true;
  // Set before the lock is taken: a call that registers its requests under the lock later
  // sees it and fails them itself.
  reader_gone_ = true;
  {
    std::lock_guard lock(dispatch_->lock);
    connection_closed(*dispatch_, static_cast<const OutgoingSink*>(this));
  }
  reader_sender_ = OutgoingSender();
  done_ = DoneSender();
  read_buffer_.clear();
  give_back_if_large(read_buffer_);
  maybe_finish();
}

// Moves queued payloads into the write buffer (up to a batch) and writes.
void ClientConnection::pump() {
  while (!outgoing_.empty() && write_buffer_.size() < kWriteBatch) {
    encode_frame(outgoing_.front(), write_buffer_);
    outgoing_bytes_ -= outgoing_.front().size();
    outgoing_.pop_front();
    ++buffered_payloads_;
  }
  if (writing_ || write_buffer_.empty() || closed_) {
    maybe_finish();
    return;
  }
  writing_ = true;
  in_flight_.swap(write_buffer_);
  in_flight_payloads_ = buffered_payloads_;
  buffered_payloads_ = 0;
  boost::asio::async_write(
      socket_, boost::asio::buffer(in_flight_),
      boost::asio::bind_executor(
          strand_, [self = shared_from_this()](const boost::system::error_code& error, size_t) {
            self->writing_ = false;
            self->in_flight_.clear();
            give_back_if_large(self->in_flight_);
            self->held_->unsent -= self->in_flight_payloads_;
            self->in_flight_payloads_ = 0;
            if (error) {
              self->write_failed_ = true;
              self->held_->unsent -= self->outgoing_.size() + self->buffered_payloads_;
              self->buffered_payloads_ = 0;
              self->outgoing_.clear();
              self->outgoing_bytes_ = 0;
              self->write_buffer_.clear();
              self->close();
              self->resume();
              return;
            }
            self->held_->touch();
            self->pump();
            self->resume();
          }));
}

// The task ends when the reader has ended, no sender is left and everything is written.
void ClientConnection::maybe_finish() {
  if (reader_ended_ && senders_gone_ && !writing_ && outgoing_.empty() && write_buffer_.empty()) {
    close();
  }
}

void ClientConnection::close() {
  if (closed_) return;
  closed_ = true;
  registry_->remove(held_.get());
  if (retry_timer_) retry_timer_->cancel();
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  // What a client queued and nobody read is received and let go, and the socket closed where
  // no worker waits for it.
  const int fd = socket_.release(ignored);
  if (ignored) {
    socket_.close(ignored);
    return;
  }
  base::release_connection(base::unique_fd(fd));
}

}  // namespace updater
