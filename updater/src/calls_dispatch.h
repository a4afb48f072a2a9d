// The one DispatchState of the process and the frame handler: every frame payload is decoded as
// an envelope and is either an answer to one of the daemon's own requests (routed by id to the
// call that waits for it), or a request that starts its call at once when no call is in
// progress anywhere in the daemon, or waits in the one request queue behind the call in progress.
// Every function here but decode_frame_payload is called with the DispatchState lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "calls_channel.h"
#include "frame.h"
#include "update_driver.h"

namespace updater {

struct DispatchState;

// A call that waits for the client's answers to its own requests.
class PendingCall {
 public:
  virtual ~PendingCall() = default;
  // One answer routed to the call by its id; out and done are the senders of the connection
  // that the answer came from.
  virtual void answer(const Message& answer, DispatchState& state, const OutgoingSender& out,
                      const DoneSender& done) = 0;
};

struct PendingAnswer {
  std::shared_ptr<PendingCall> call;
  OutgoingSender out;  // the connection the request was sent to
  DoneSender done;
};

struct QueuedRequest {
  Message message;
  OutgoingSender out;
  DoneSender done;
};

struct DispatchState {
  explicit DispatchState(DriverHandle driver_handle) : driver(std::move(driver_handle)) {}

  std::mutex lock;
  std::unordered_map<uint32_t, PendingAnswer> pending;
  std::deque<QueuedRequest> queue;
  bool busy = false;
  DriverHandle driver;
};

// Logs the payload ("New Frame: …", long payloads cut) and reads its envelope; a payload that
// does not decode is logged and gives nothing. Needs no lock: connections decode their frames
// side by side and take the DispatchState lock only for handle_message.
std::optional<Message> decode_frame_payload(std::string_view payload);

// Routes a decoded envelope: to the call that waits for the answer, into the request queue, or
// to dispatch_message.
void handle_message(DispatchState& state, Message message, OutgoingSender out, DoneSender done);

// decode_frame_payload, then handle_message.
void handle_frame(DispatchState& state, std::string_view payload, OutgoingSender out,
                  DoneSender done);

// Whether the message from the connection is an answer to one of the daemon's own requests.
bool is_answer(const DispatchState& state, const Message& message, const void* connection);

// Whether a call waits for an answer from the connection.
bool owes_answer(const DispatchState& state, const void* connection);

// Starts the call that the envelope names; an unknown name is logged and dropped.
void dispatch_message(DispatchState& state, Message message, OutgoingSender out, DoneSender done);

// Starts the oldest queued request, or clears busy when the queue is empty.
void process_next_request(DispatchState& state);

// The connection will not answer any more: every call that waits for its answers gets a failed
// verification for each of them.
void connection_closed(DispatchState& state, const void* connection);

}  // namespace updater
