// One client connection: its reader cuts the byte stream into frames for the frame handler, and
// its writer writes the queued replies and requests back as frames. Both run on one strand.
//
// Bounds: the reader stops reading while the connection's calls in progress (queued or running)
// or its unsent bytes are at their bound, and goes on when they fall; a handler never waits for
// the writer. Messages are received one at a time in the process, each with room for every
// descriptor it can carry; with no room in the descriptor table, the connection idle longest
// makes room and the receive is tried again a little later.
#pragma once

#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "calls_dispatch.h"
#include "connection_registry.h"

namespace updater {

// The most calls of one connection in progress at once: past it, the connection is not read,
// unless it owes answers to the daemon's own requests ("verify_zip"), which may come behind its
// later requests; it is then read on, and its requests past kMaxCallsWhileAnswering are dropped.
inline constexpr std::size_t kMaxCallsInProgress = 16;
inline constexpr std::size_t kMaxCallsWhileAnswering = 64;
// The most unsent bytes of one connection (replies and requests): past it, it is not read.
inline constexpr std::size_t kMaxUnsentBytes = 64 * 1024;

class ClientConnection : public OutgoingSink,
                         public std::enable_shared_from_this<ClientConnection> {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  ClientConnection(Socket socket, std::shared_ptr<DispatchState> dispatch,
                   std::shared_ptr<ConnectionRegistry> registry);

  // Starts the reader; the connection keeps a sender of its own queue while it reads.
  void start(OutgoingSender reader_sender, DoneSender done);
  // Closes a connection that was never started, so that its client sees the close.
  void refuse();

  // OutgoingSink
  void push(std::string payload) override;
  bool reader_ended() const override { return reader_gone_; }
  void senders_gone() override;

  // What the registry holds of the connection; closing it to make room goes through here.
  std::shared_ptr<HeldConnection> registration();

 private:
  class CallTicket;

  void read();
  void on_readable(const boost::system::error_code& error);
  void on_read(const boost::system::error_code& error, std::size_t got);
  void retry_when_room();
  void proceed();
  bool deliver_frames();
  bool over_bounds() const;
  bool owes_answers() const;
  void call_ended();
  void resume();
  DoneSender request_done();
  void end_reader();
  void pump();
  void maybe_finish();
  void close();

  Socket socket_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<DispatchState> dispatch_;
  std::shared_ptr<ConnectionRegistry> registry_;
  const std::shared_ptr<HeldConnection> held_ = std::make_shared<HeldConnection>();
  OutgoingSender reader_sender_;
  DoneSender done_;
  std::optional<boost::asio::steady_timer> retry_timer_;
  std::string read_buffer_;
  std::deque<std::string> outgoing_;
  std::size_t outgoing_bytes_ = 0;
  std::string write_buffer_;
  std::string in_flight_;
  // How many payloads write_buffer_ and in_flight_ hold (held_->unsent counts them until written).
  std::size_t buffered_payloads_ = 0;
  std::size_t in_flight_payloads_ = 0;
  bool writing_ = false;
  bool write_failed_ = false;
  bool paused_ = false;
  bool at_end_ = false;
  bool reader_ended_ = false;
  std::atomic<bool> reader_gone_{false};
  bool senders_gone_ = false;
  bool closed_ = false;
};

}  // namespace updater
