// Start-up, the event loop, and the messages of the channels.
#include "halvard_ipc.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/endian.h"
#include "halvard_log.h"
#include "halvard_verify.h"

namespace halvard {

namespace {

using namespace trusty;

// A request starts with this little-endian command word; the bytes after it belong to the
// command's handler.
constexpr size_t kCommandSize = 4;

// Created in halvard_main() before the loop starts, because handle_message() passes it to the
// handlers.
std::unique_ptr<HalvardApp> app;

// Handles one message event. False when the channel failed and has been closed.
bool handle_message(handle_t chan) {
  ipc_msg_info_t info{};
  int rc = get_msg(chan, &info);
  // An event without a message is harmless, so the channel stays open.
  if (rc == ERR_NO_MSG) {
    HLOG("no message!");
    return true;
  }
  if (rc < 0) {
    HLOG("failed (%ld) to get_msg for chan (%d), closing connection", static_cast<long>(rc), chan);
  } else {
    std::vector<uint8_t> buffer(info.len);
    iovec_t piece{buffer.data(), buffer.size()};
    ipc_msg_t message{1, &piece, 0, nullptr};
    rc = read_msg(chan, info.id, 0, &message);
    if (rc < 0) {
      HLOG("failed to read msg (%ld) for chan (%d)", static_cast<long>(rc), chan);
    } else if (info.len <= kCommandSize - 1) {
      // Three bytes or fewer cannot hold a command word. Exactly four are accepted and give the
      // handler empty data.
      HLOG("invalid message of size (%zu) for chan (%d)", info.len, chan);
      rc = ERR_INVALID_ARGS;
    } else {
      const uint32_t cmd = base::load_le32(buffer.data());
      // An unknown command keeps this value, so the client gets an error reply and its channel
      // stays open.
      int32_t result = ERR_INVALID_ARGS;
      if (cmd == HALVARD_VERIFY_ALL) {
        HLOG("cmd HALVARD_VERIFY_ALL");
        result = hvd_verify_all(app.get(), buffer.data() + kCommandSize, info.len - kCommandSize);
      } else if (cmd == HALVARD_UNLOCK_DDR) {
        HLOG("cmd HALVARD_UNLOCK_DDR");
        result = hvd_unlock_ddr(app.get());
      }
      // Any result but 0 goes back in the second word: the modem was not brought up as asked.
      if (result != 0) {
        HLOG("unable (%ld) to handle request ", static_cast<long>(result));
        uint8_t word[4];
        base::store_le32(word, static_cast<uint32_t>(result));
        rc = hvd_send_response(chan, cmd, word, sizeof word);
      } else {
        rc = hvd_send_response(chan, cmd, nullptr, 0);
      }
      if (rc < 0) HLOG("unable (%ld) to send response ", static_cast<long>(rc));
    }
    // Once get_msg() has succeeded, the message is given back on each path, including a failed
    // read or send, and before the channel may be closed below.
    put_msg(chan, info.id);
  }
  // Here rc tells of the message exchange, not of the command: a refused command whose reply was
  // sent does not close the channel.
  if (rc < 0) {
    HLOG("failed (%ld) to handle event on channel %d", static_cast<long>(rc), chan);
    trusty::close(chan);
    return false;
  }
  return true;
}

void on_port_event(const uevent_t& event) {
  // Of the events tested here, a listening port should report just READY. Any of the others ends
  // the whole application.
  if (event.event & (IPC_HANDLE_POLL_ERROR | IPC_HANDLE_POLL_HUP | IPC_HANDLE_POLL_MSG |
                     IPC_HANDLE_POLL_SEND_UNBLOCKED)) {
    HLOG("error event (0x%x) for port (%d)", event.event, event.handle);
    std::abort();
  }
  if (event.event & IPC_HANDLE_POLL_READY) {
    uuid_t peer{};
    // The new channel's handle is not kept; wait_any() later reports it in the event, and whatever
    // is not the port is treated as a channel.
    const int rc = accept(event.handle, &peer);
    if (rc < 0) HLOG("failed (%d) to accept on port %d", rc, event.handle);
  }
}

void on_channel_event(const uevent_t& event) {
  if (event.event & (IPC_HANDLE_POLL_READY | IPC_HANDLE_POLL_ERROR)) {
    HLOG("error event (0x%x) for chan (%d)", event.event, event.handle);
    std::abort();
  }
  // A message that arrives together with a hang-up is handled first. When handle_message() has
  // already closed the channel, open is false and the handle is not closed a second time.
  bool open = true;
  if (event.event & IPC_HANDLE_POLL_MSG) open = handle_message(event.handle);
  if (open && (event.event & IPC_HANDLE_POLL_HUP)) trusty::close(event.handle);
}

}  // namespace

int hvd_ipc_init() {
  HLOG("hvd_ipc_init enter. ");
  const int rc = port_create(HALVARD_PORT, kPortBufs, kPortBufSize, IPC_PORT_ALLOW_NS_CONNECT);
  if (rc < 0) HLOG("Failed (%d) to create port %s", rc, HALVARD_PORT);
  HLOG("hvd_ipc_init rc = %d ", rc);
  return rc;
}

int hvd_send_response(handle_t chan, uint32_t cmd, const void* piece, size_t len) {
  uint8_t header[4];
  // The low bit marks a reply: command 0 is answered with 1, and command 2 with 3.
  base::store_le32(header, cmd | 1);
  // An empty piece adds nothing, so success is a 4-byte reply and an error with its result word is
  // 8 bytes.
  iovec_t pieces[2] = {{header, sizeof header}, {const_cast<void*>(piece), len}};
  ipc_msg_t message{2, pieces, 0, nullptr};
  const int rc = send_msg(chan, &message);
  HLOG("hvd_send_response rc = %d ", rc);
  if (rc < 0) {
    HLOG("failed (%ld) to send_msg for chan (%d)", static_cast<long>(rc), chan);
    return rc;
  }
  // A successful send's result is folded to 0, so callers need to test for negative values alone.
  return 0;
}

int halvard_main() {
  HLOG("Initializing");
  app = std::make_unique<HalvardApp>();
  const int port = hvd_ipc_init();
  if (port < 0) {
    HLOG("failed (%ld) to initialize halvard", static_cast<long>(port));
    return port;
  }
  HLOG("port = %d", port);

  for (;;) {
    // Set up afresh for each wait, so nothing is carried over from the previous event.
    uevent_t event{INVALID_IPC_HANDLE, IPC_HANDLE_POLL_NONE, nullptr};
    const int rc = wait_any(&event, INFINITE_TIME);
    if (rc < 0) {
      HLOG("wait_any failed (%ld)", static_cast<long>(rc));
      return 0;
    }
    if (event.handle == port) {
      on_port_event(event);
    } else {
      on_channel_event(event);
    }
  }
}

}  // namespace halvard
