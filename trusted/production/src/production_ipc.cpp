// Start-up, the event loop, and the events of the port and of the channels.
#include "production_ipc.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "base/endian.h"
#include "production_log.h"

namespace production {

namespace {

using namespace trusty;

// Runs the application as one loop that waits for an event and calls the function its cookie
// points to. A port event accepts a connection and attaches a ProvisioningChannel to it as the
// cookie; a channel event reads one message, passes it to the dispatcher and sends the reply. Once
// the cookie is set, the record belongs to the channel, and close_channel is what frees it. Events
// are handled one after another, so a slow handler holds up the other clients.
constexpr uint32_t kRequestHeader = 8;

std::unique_ptr<ProductionApp> app;
// Static, because the port's cookie points here for as long as the loop runs.
EventHandler port_handler = {on_port_event, nullptr};

std::unique_ptr<ProvisioningChannel> allocate_channel() {
  try {
    return std::make_unique<ProvisioningChannel>();
  } catch (const std::bad_alloc&) {
    // Turns the exception into null, so that running out of memory costs one connection and not
    // the application.
    return nullptr;
  }
}

// Closes the channel and frees its context.
void close_channel(ProvisioningChannel* ctx) {
  // Takes ownership: the record is gone on return, so callers must not touch ctx afterwards.
  std::unique_ptr<ProvisioningChannel> owned(ctx);
  trusty::close(owned->chan);
}

// Handles one message: read, dispatch, reply. 0, or the failure (of the read, the message's
// size or the reply) for which the channel must be closed.
int handle_message(ProvisioningChannel* ctx, const ipc_msg_info_t& info) {
  // The spare byte keeps &buffer[kRequestHeader] a valid element when the message is exactly 8
  // bytes long and has no payload.
  std::vector<uint8_t> buffer(info.len + 1);
  buffer[info.len] = 0;
  iovec_t piece{buffer.data(), info.len};
  ipc_msg_t message{1, &piece, 0, nullptr};
  int rc = read_msg(ctx->chan, info.id, 0, &message);
  if (rc < 0) {
    PLOG("failed to read msg (%d)", rc);
  } else {
    PLOG("Read %d-byte message", rc);
    // Seven bytes are refused without a reply, and the negative rc makes the caller close the
    // channel; eight bytes are a request with payload_len 0.
    if (static_cast<uint32_t>(rc) < kRequestHeader) {
      PLOG("invalid message of size (%d)", rc);
      rc = ERR_INVALID_ARGS;
    } else {
      const ProvisioningRequest request{base::load_le32(&buffer[0]), base::load_le32(&buffer[4]),
                                        &buffer[kRequestHeader]};
      const uint32_t payload_len = static_cast<uint32_t>(rc) - kRequestHeader;
      uint8_t reply[kReplyPayloadArea];
      uint32_t reply_len = 0;
      const int result = ctx->dispatch(app.get(), request, payload_len, reply, &reply_len);
      // A handler's error is answered and the channel stays open, since rc now holds only the
      // result of the send.
      if (result != 0) {
        PLOG("error handling message (%d), send rsp cmd is %02x", result, request.cmd);
        rc = production_send_reply(ctx->chan, request.cmd, reply_result(result), nullptr, 0);
      } else {
        PLOG("Sending %d-byte response", static_cast<int>(reply_len));
        rc = production_send_reply(ctx->chan, request.cmd, 0, reply, reply_len);
      }
    }
  }
  // Reached after a failed read, a short message and a reply alike, so the message is given back
  // before the channel can be closed.
  put_msg(ctx->chan, info.id);
  return rc < 0 ? rc : 0;
}

}  // namespace

void on_port_event(const uevent_t* event, void*) {
  // Only READY is expected on a port; with one of these bits set, even beside READY, the process
  // aborts.
  if (event->event & (IPC_HANDLE_POLL_ERROR | IPC_HANDLE_POLL_HUP | IPC_HANDLE_POLL_MSG |
                      IPC_HANDLE_POLL_SEND_UNBLOCKED)) {
    PLOG("error event (0x%x) for port (%d)", event->event, event->handle);
    PLOG("handle_port_errors failed rc is %ld ", static_cast<long>(ERR_NOT_READY));
    std::abort();
  }
  if ((event->event & IPC_HANDLE_POLL_READY) == 0) return;

  uuid_t peer{};
  const int rc = accept(event->handle, &peer);
  if (rc < 0) {
    PLOG("failed (%d) to accept on port %d", rc, event->handle);
    return;
  }
  const handle_t chan = static_cast<handle_t>(rc);
  std::unique_ptr<ProvisioningChannel> ctx = allocate_channel();
  if (!ctx) {
    PLOG("failed to allocate context on chan %d", chan);
    trusty::close(chan);
    return;
  }
  // Both the private word and the cookie below point into the heap record, so it must not be moved
  // or copied elsewhere.
  ctx->handler = {on_channel_event, ctx.get()};
  ctx->uuid = peer;
  ctx->chan = chan;
  ctx->dispatch = production_dispatch_non_secure;
  const int cookie = set_cookie(chan, &ctx->handler);
  // ctx still owns the record here and frees it on return, but it does not close the handle, hence
  // the explicit close.
  if (cookie < 0) {
    PLOG("failed (%d) to set_cookie on chan %d", cookie, chan);
    trusty::close(chan);
    return;
  }
  ctx.release();  // freed when the channel is closed
}

void on_channel_event(const uevent_t* event, void* priv) {
  auto* ctx = static_cast<ProvisioningChannel*>(priv);
  if (ctx == nullptr) {
    PLOG("error: no context on channel %d", event->handle);
    trusty::close(event->handle);
    return;
  }
  // READY belongs to ports; on a channel it is treated like an error.
  if (event->event & (IPC_HANDLE_POLL_READY | IPC_HANDLE_POLL_ERROR)) {
    PLOG("error event (0x%x) for chan (%d)", event->event, ctx->chan);
    close_channel(ctx);
    return;
  }
  if (event->event & IPC_HANDLE_POLL_MSG) {
    ipc_msg_info_t info{};
    int rc = get_msg(ctx->chan, &info);
    if (rc == ERR_NO_MSG) {
      rc = 0;  // nothing to read after all: only a hang-up closes the channel
    } else if (rc < 0) {
      PLOG("failed (%d) to get_msg for chan (%d), closing connection", rc, ctx->chan);
    } else {
      rc = handle_message(ctx, info);
    }
    if (rc < 0) {
      PLOG("failed (%ld) to handle event on channel %d", static_cast<long>(rc), ctx->chan);
      close_channel(ctx);
      // Returning here keeps a hang-up in the same event from closing and freeing the record a
      // second time.
      return;
    }
  }
  // Comes after the message, so a request that arrives together with the hang-up is still handled.
  if (event->event & IPC_HANDLE_POLL_HUP) close_channel(ctx);
}

int production_main() {
  // Must exist before the loop starts, as handle_message hands it to the dispatcher.
  app = std::make_unique<ProductionApp>();
  PLOG("Initializing Production TA ......");
  int rc = port_create(PRODUCTION_PORT, kPortBufs, kPortBufSize, IPC_PORT_ALLOW_NS_CONNECT);
  if (rc < 0) {
    PLOG("Failed (%d) to create port %s", rc, PRODUCTION_PORT);
    PLOG("Production TA failed (%ld) to initialize production.", static_cast<long>(rc));
    return rc;
  }
  const handle_t port = static_cast<handle_t>(rc);
  rc = set_cookie(port, &port_handler);
  if (rc < 0) {
    PLOG("failed (%d) to set_cookie on port %d", rc, port);
    trusty::close(port);
    PLOG("Production TA failed (%ld) to initialize production.", static_cast<long>(rc));
    return rc;
  }
  PLOG("Initialize Production TA success!");

  for (;;) {
    uevent_t event{INVALID_IPC_HANDLE, IPC_HANDLE_POLL_NONE, nullptr};
    rc = wait_any(&event, INFINITE_TIME);
    if (rc < 0) {
      PLOG("Production TA wait_any failed (%ld)", static_cast<long>(rc));
      return 0;
    }
    PLOG("Production TA got an event");
    if (event.event == IPC_HANDLE_POLL_NONE) {
      PLOG("got an empty event");
      continue;
    }
    const auto* handler = static_cast<const EventHandler*>(event.cookie);
    if (handler == nullptr || handler->proc == nullptr) {
      PLOG("no handler for event (0x%x) with handle %d", event.event, event.handle);
      trusty::close(event.handle);
      continue;
    }
    PLOG("Invoke handler->proc");
    // The call may free the record that contains this handler, so nothing may read handler after
    // it.
    handler->proc(&event, handler->priv);
  }
}

}  // namespace production
