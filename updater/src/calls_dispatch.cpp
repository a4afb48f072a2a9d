/*
 * Decodes a frame and sends it one of three ways: an answer goes to the call waiting for it, a
 * request starts its handler, or it joins the queue while busy is set. start_call sets busy, and
 * process_next_request clears it once the queue holds no request that starts. A call may finish at
 * once or leave entries in pending, which go away after their answer or through connection_closed.
 */
#include "calls_dispatch.h"

#include <algorithm>
#include <vector>

#include "calls.h"
#include "codec.h"
#include "log.h"

namespace updater {

namespace {

constexpr std::string_view target = "updater::client_listener";

// Starts the call; false (after logging) when the name is not a call.
bool start_call(DispatchState& state, const Message& message, const OutgoingSender& out,
                const DoneSender& done) {
  const CallHandler handler = find_call(message.name);
  if (!handler) {
    log(Level::Error, target, "Unexpected message: ", log_excerpt(message.name));
    return false;
  }
  // Set before the handler runs and still set when it returns, because a call waiting for answers
  // remains in progress. An unknown name has returned above without changing busy or raising done.
  state.busy = true;
  handler(message, state, out, done);
  // A call started for a connection that has stopped reading (a queued request, or the periodic
  // check's request for a client that has gone) would wait for ever for its answers.
  if (out.reader_ended()) connection_closed(state, out.connection());
  return true;
}

}  // namespace

std::optional<Message> decode_frame_payload(std::string_view payload) {
  log(Level::Debug, target, "New Frame: ", log_excerpt(payload));
  auto decoded = read_message(payload);
  if (!decoded) {
    log(Level::Trace, "updater::frame", "deserialize() failed: payload is ",
        is_valid_utf8(payload) ? log_excerpt(payload) : std::string("Invalid utf8"), " : ",
        decoded.error());
    log(Level::Error, target, "Failed to deserialize message: Json(", debug_quoted(decoded.error()),
        ")");
    return std::nullopt;
  }
  return std::move(*decoded);
}

void handle_frame(DispatchState& state, std::string_view payload, OutgoingSender out,
                  DoneSender done) {
  if (auto message = decode_frame_payload(payload)) {
    handle_message(state, std::move(*message), std::move(out), std::move(done));
  }
}

bool is_answer(const DispatchState& state, const Message& message, const void* connection) {
  // An answer counts only on the connection that the request went to.
  const auto pending = state.pending.find(message.id);
  // If request 7 went to one connection, a message with id 7 from another is not an answer and is
  // handled as a request.
  return pending != state.pending.end() && pending->second.out.connection() == connection;
}

bool owes_answer(const DispatchState& state, const void* connection) {
  return std::any_of(state.pending.begin(), state.pending.end(),
                     [connection](const auto& entry) {
                       return entry.second.out.connection() == connection;
                     });
}

void handle_message(DispatchState& state, Message message, OutgoingSender out, DoneSender done) {
  if (is_answer(state, message, out.connection())) {
    auto pending = state.pending.find(message.id);
    log(Level::Debug, target, "Found a handler for message ", message.name, "#", message.id);
    // Keeps the call alive while answer runs. answer gets the mutable state and may change
    // pending, so the iterator is not used after it and the erase goes by id.
    const std::shared_ptr<PendingCall> call = pending->second.call;
    call->answer(message, state, out, done);
    // Comes after answer, so a follow-up request must be registered under a different id or its
    // entry would be erased here too.
    state.pending.erase(message.id);
    return;
  }

  if (state.busy) {
    state.queue.push_back({std::move(message), std::move(out), std::move(done)});
    return;
  }
  dispatch_message(state, std::move(message), std::move(out), std::move(done));
}

void dispatch_message(DispatchState& state, Message message, OutgoingSender out, DoneSender done) {
  start_call(state, message, out, done);
}

void process_next_request(DispatchState& state) {
  // Requests with unknown names are worked off here, one after another.
  while (!state.queue.empty()) {
    QueuedRequest entry = std::move(state.queue.front());
    state.queue.pop_front();
    state.busy = true;
    // Returns at the first request that starts, leaving busy set for it. With two unknown names
    // ahead of "status", both are logged and dropped in this loop and then status starts.
    if (start_call(state, entry.message, entry.out, entry.done)) return;
  }
  state.busy = false;
}

void connection_closed(DispatchState& state, const void* connection) {
  if (!connection) return;
  // The ids are collected first because answer may change pending, which could invalidate the
  // iterators of a walk over it. For the same reason each id is looked up again below.
  std::vector<uint32_t> ids;
  for (const auto& [id, entry] : state.pending) {
    if (entry.out.connection() == connection) ids.push_back(id);
  }
  for (const uint32_t id : ids) {
    auto found = state.pending.find(id);
    if (found == state.pending.end()) continue;
    // A copy, so the call and the senders passed to answer by reference outlive any change to
    // pending.
    const PendingAnswer entry = found->second;
    log(Level::Error, "updater::calls", "Connection closed before answering request #", id);
    Message refusal{"verify_zip",
                    id,
                    Json{{"path", ""}, {"success", false}, {"error", "connection closed"}},
                    {}};
    entry.call->answer(refusal, state, entry.out, entry.done);
    state.pending.erase(id);
  }
}

}  // namespace updater
