// The handlers of the nine client calls. Each gets the request envelope, the DispatchState (whose
// lock its caller holds, and which holds the driver handle) and its own copies of the
// connection's outgoing and done senders; it puts exactly one final reply on the outgoing queue
// and then raises the done signal, at once or, for a call that waits for the client's answers,
// when the last answer is in.
#pragma once

#include <optional>
#include <string>

#include "calls_channel.h"
#include "calls_dispatch.h"
#include "frame.h"

namespace updater {

using CallHandler = void (*)(const Message& request, DispatchState& state,
                             const OutgoingSender& out, const DoneSender& done);

// The handler of a call name, or none for a name that is not a call.
CallHandler find_call(std::string_view name);

void ping_pong(const Message& request, DispatchState& state, const OutgoingSender& out,
               const DoneSender& done);
void status(const Message& request, DispatchState& state, const OutgoingSender& out,
            const DoneSender& done);
void check(const Message& request, DispatchState& state, const OutgoingSender& out,
           const DoneSender& done);
void can_update(const Message& request, DispatchState& state, const OutgoingSender& out,
                const DoneSender& done);
void package_info(const Message& request, DispatchState& state, const OutgoingSender& out,
                  const DoneSender& done);
void package_match(const Message& request, DispatchState& state, const OutgoingSender& out,
                   const DoneSender& done);
void package_list(const Message& request, DispatchState& state, const OutgoingSender& out,
                  const DoneSender& done);
void update_package(const Message& request, DispatchState& state, const OutgoingSender& out,
                    const DoneSender& done);
void test_verify_zip(const Message& request, DispatchState& state, const OutgoingSender& out,
                     const DoneSender& done);

// Puts the reply envelope (the request's name and id) on the queue, then raises the done signal.
void reply(const Message& request, const OutgoingSender& out, const DoneSender& done,
           const Json& data);

// Decodes the request record; on failure logs the decoder's error, replies
// {"success": false, "error": …} and gives false.
template <typename Record>
bool decode_request(const Message& request, Record& record, const OutgoingSender& out,
                    const DoneSender& done);

void reply_decode_error(const Message& request, const std::string& error, const OutgoingSender& out,
                        const DoneSender& done);

template <typename Record>
bool decode_request(const Message& request, Record& record, const OutgoingSender& out,
                    const DoneSender& done) {
  if (auto error = decode_record(request, record)) {
    reply_decode_error(request, *error, out, done);
    return false;
  }
  return true;
}

}  // namespace updater
