/*
 * Maps call names to handlers through a fixed table and gives the handlers one way to finish.
 * find_call gives null for an unlisted name, so its result must be tested before use.
 * reply_decode_error ends in reply, so a refused request is finished like an answered one.
 */
#include "calls.h"

#include <array>
#include <utility>

#include "codec.h"
#include "log.h"

namespace updater {

namespace {

// In the order in which the names are compared.
constexpr std::array<std::pair<std::string_view, CallHandler>, 9> calls{{
    {"ping_pong", ping_pong},
    {"status", status},
    {"check", check},
    {"can_update", can_update},
    {"package_info", package_info},
    {"package_match", package_match},
    {"package_list", package_list},
    {"update_package", update_package},
    {"test_verify_zip", test_verify_zip},
}};

}  // namespace

CallHandler find_call(std::string_view name) {
  for (const auto& [call_name, handler] : calls) {
    if (call_name == name) return handler;
  }
  return nullptr;
}

void reply(const Message& request, const OutgoingSender& out, const DoneSender& done,
           const Json& data) {
  // Queued before the signal, so whatever reacts to done finds the reply already handed to the
  // sink.
  out.send(write_message(request.name, request.id, data));
  done.signal();
}

void reply_decode_error(const Message& request, const std::string& error, const OutgoingSender& out,
                        const DoneSender& done) {
  log(Level::Error, "updater::calls", log_excerpt(error));
  reply(request, out, done, Json{{"success", false}, {"error", error}});
}

}  // namespace updater
