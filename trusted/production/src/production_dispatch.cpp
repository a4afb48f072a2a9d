// Commands to handlers, and replies.
#include "base/endian.h"
#include "production_ipc.h"
#include "production_log.h"

namespace production {

namespace {

// Looks a command word up in a fixed table, calls the handler found there and turns the outcome
// into the reply the client sees. A word missing from the table yields ERR_NOT_IMPLEMENTED, which
// travels back the same way as a handler's own error.
struct Command {
  uint32_t cmd;
  const char* name;
  CommandHandler handler;
};

// A handler can be reached only through a row here; the name serves the log alone.
constexpr Command kCommands[] = {
    {PRODUCTION_SYSTEM_INIT, "PRODUCTION_SYSTEM_INIT", SystemInit},
    {PRODUCTION_SYSTEM_CLOSE, "PRODUCTION_SYSTEM_CLOSE", SystemClose},
    {PRODUCTION_SET_ROTPK, "PRODUCTION_SET_ROTPK", SetROTPK},
    {PRODUCTION_GET_ROTPK, "PRODUCTION_GET_ROTPK", GetROTPK},
    {PRODUCTION_CHECK_SECURE, "PRODUCTION_CHECK_SECURE", CheckSecureEnable},
    {PRODUCTION_RPMB_BLOCK_INIT, "PRODUCTION_RPMB_BLOCK_INIT", RpmbBlockInit},
};

}  // namespace

int production_dispatch_non_secure(ProductionApp* app, const ProvisioningRequest& request,
                                   uint32_t payload_len, uint8_t* reply, uint32_t* reply_len) {
  PLOG("Enter production_dispatch_non_secure");
  PLOG("Dispatching command %02x", request.cmd);
  for (const Command& command : kCommands) {
    if (command.cmd == request.cmd) {
      PLOG("msg->cmd %s", command.name);
      return command.handler(app, request, payload_len, reply, reply_len);
    }
  }
  return trusty::ERR_NOT_IMPLEMENTED;
}

uint32_t reply_result(int error) {
  // The cast wraps modulo 2^32, so -27 becomes 0xFFFFFFE5 and is sent as 229, while 256 has a low
  // byte of 0 and is sent as 255.
  const uint32_t low = static_cast<uint32_t>(error) & 0xFF;
  // An error must never read as success on the other side.
  return error != 0 && low == 0 ? 0xFF : low;
}

int production_send_reply(trusty::handle_t chan, uint32_t cmd, uint32_t result,
                          const uint8_t* payload, uint32_t len) {
  uint8_t header[8];
  base::store_le32(header, cmd | 1);
  base::store_le32(header + 4, result);
  trusty::iovec_t pieces[2] = {{header, sizeof header}, {const_cast<uint8_t*>(payload), len}};
  // With len 0 only the header piece is counted, so the null payload of an error reply never
  // becomes part of the message.
  trusty::ipc_msg_t message{len != 0 ? 2u : 1u, pieces, 0, nullptr};
  const int rc = trusty::send_msg(chan, &message);
  if (rc < 0) {
    PLOG("failed (%ld) to send_msg for chan (%d)", static_cast<long>(rc), chan);
    return rc;
  }
  return 0;
}

}  // namespace production
