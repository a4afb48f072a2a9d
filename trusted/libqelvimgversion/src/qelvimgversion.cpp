/*
 * Talks to the image-version service over a channel, one request and one reply at a time. The init
 * and set calls build a header, send it through qelvimgversion_send_req(), and have
 * check_imgversion_response() turn the returned status into a result. The reply overwrites the
 * request's header, so that header must stay alive for the whole exchange. A caller opens the
 * channel first and closes it afterwards, also when a request fails.
 */
#include "qelvimgversion.h"

#include "base/endian.h"
#include "trusty/log.h"

// A macro, so that __LINE__ gives the line of the call.
#define TLOG(...) \
  trusty::log_line(trusty::LogStream::standard, "libqelvimgversion", __LINE__, __VA_ARGS__)

using namespace trusty;

namespace {

// Waits (within the reply bound) for the reply and reads it into the reply pieces.
int qelvimgversion_get_res(handle_t handle, iovec_t* reply, uint32_t reply_count) {
  uevent_t event{};
  int rc = wait(handle, &event, QELVIMGVERSION_REPLY_TIMEOUT_MS);
  if (rc != NO_ERROR) {
    TLOG("%s: interrupted waiting for response", __func__);
    return rc;
  }
  ipc_msg_info_t info{};
  rc = get_msg(handle, &info);
  if (rc != NO_ERROR) {
    TLOG("%s: failed to get_msg (%d)", __func__, rc);
    return rc;
  }
  ipc_msg_t message{reply_count, reply, 0, nullptr};
  rc = read_msg(handle, info.id, 0, &message);
  // Releases the message before looking at the read's result, so a failed read does not leave it
  // held.
  put_msg(handle, info.id);
  if (rc < 0) {
    TLOG("%s: failed to read msg (%d)", __func__, rc);
    return rc;
  }
  // A reply larger than the pieces is refused: a 20-byte reply read into a 16-byte header gives
  // 16, not 20, and so ERR_IO.
  if (static_cast<size_t>(rc) != info.len) {
    TLOG("%s: partial message read (%zd vs. %zd)", __func__, static_cast<ssize_t>(rc),
         static_cast<ssize_t>(info.len));
    return ERR_IO;
  }
  return rc;
}

// The one resend after the outgoing queue was full.
int resend_when_unblocked(handle_t handle, ipc_msg_t* message) {
  uevent_t event{};
  // This wait has no time limit, unlike the wait for a reply.
  const int rc = wait(handle, &event, INFINITE_TIME);
  if (rc < 0) {
    TLOG("failed to wait for outgoing queue to free up");
    return rc;
  }
  // The order decides when several events come together: room in the queue wins over a waiting
  // message, and that over a hang-up.
  if (event.event & IPC_HANDLE_POLL_SEND_UNBLOCKED) return send_msg(handle, message);
  // A message waiting here cannot be the answer to this request, which has not been sent yet.
  if (event.event & IPC_HANDLE_POLL_MSG) return ERR_BUSY;
  if (event.event & IPC_HANDLE_POLL_HUP) return ERR_CHANNEL_CLOSED;
  // Any other event leaves the request unsent.
  return (event.event & IPC_HANDLE_POLL_ERROR) ? ERR_CHANNEL_CLOSED : ERR_NOT_READY;
}

int exchange(handle_t handle, ImageVersionHeader* header, iovec_t* request, uint32_t count) {
  // The reply has room for the header alone, so a successful exchange returns 16 - 16 = 0.
  iovec_t reply{header, sizeof *header};
  const int rc = qelvimgversion_send_req(handle, request, count, &reply, 1);
  if (rc < 0) return rc;
  return check_imgversion_response(header, static_cast<size_t>(rc));
}

}  // namespace

int qelvimgversion_send_req(handle_t handle, iovec_t* request, uint32_t request_count,
                            iovec_t* reply, uint32_t reply_count) {
  ipc_msg_t message{request_count, request, 0, nullptr};
  int rc = send_msg(handle, &message);
  // The request is tried once more at most; a queue that is full again is reported as an error.
  if (rc == ERR_NOT_ENOUGH_BUFFER) rc = resend_when_unblocked(handle, &message);
  if (rc < 0) {
    TLOG("%s: failed (%d) to send_msg", __func__, rc);
    return rc;
  }
  // Without reply pieces nothing is waited for, and a reply that does come stays unread on the
  // channel.
  if (reply_count == 0) return 0;
  rc = qelvimgversion_get_res(handle, reply, reply_count);
  if (rc < 0) TLOG("%s: failed (%d) to get response", __func__, rc);
  return rc;
}

int check_imgversion_response(const ImageVersionHeader* header, size_t reply_len) {
  // The status lies in the header, so it may be read only once the whole header is known to have
  // arrived.
  if (reply_len < sizeof *header) {
    TLOG("invalid msg length (%zd < %zd)", static_cast<ssize_t>(reply_len),
         static_cast<ssize_t>(sizeof *header));
    return ERR_INVALID_ARGS;
  }
  switch (header->status) {
    case QELV_IMGVERSION_OK:
      return static_cast<int>(reply_len - sizeof *header);
    case QELV_IMGVERSION_INTERNAL_ERROR:
      TLOG("cmd 0x%x: internal server error", header->cmd);
      return ERR_GENERIC;
    case QELV_IMGVERSION_INVALID_MAGIC:
      TLOG("cmd 0x%x: invalid magic", header->cmd);
      return QELVIMGVERSION_ERR_INVALID_MAGIC;
    case QELV_IMGVERSION_INVALID_PARAMETER:
      TLOG("cmd 0x%x: parameter is invalid", header->cmd);
      return ERR_INVALID_ARGS;
    case QELV_IMGVERSION_UNHANDLED_COMMAND:
      TLOG("cmd 0x%x: is unhandles command", header->cmd);
      return ERR_INVALID_ARGS;
    // A status outside the known set is an error, never a success.
    default:
      TLOG("cmd 0x%x: unhandled server response %u", header->cmd, header->status);
      return ERR_GENERIC;
  }
}

int qelvimgversion_open(handle_t* handle) {
  // A successful connect returns the channel's handle, so the result is either a handle or a
  // negative error.
  const int rc = connect(QELVIMGVERSION_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  if (rc < 0) return rc;
  *handle = static_cast<handle_t>(rc);
  return NO_ERROR;
}

int qelvimgversion_open(handle_t* handle, uint32_t timeout_ms) {
  // With the asynchronous flag, connect returns a channel before the service has accepted it; the
  // wait below for READY completes the opening, and the timeout covers that wait.
  int rc = connect(QELVIMGVERSION_PORT, IPC_CONNECT_WAIT_FOR_PORT | IPC_CONNECT_ASYNC);
  if (rc < 0) return rc;
  const auto channel = static_cast<handle_t>(rc);
  uevent_t event{};
  rc = wait(channel, &event, timeout_ms);
  if (rc < 0) {
    trusty::close(channel);
    return rc;
  }
  if (event.handle != channel) {
    rc = ERR_NOT_READY;
  } else if (event.event & IPC_HANDLE_POLL_READY) {
    *handle = channel;
    return NO_ERROR;
  } else {
    rc = (event.event & IPC_HANDLE_POLL_HUP) ? ERR_CHANNEL_CLOSED : ERR_NOT_READY;
  }
  // Reached when the wait ended without READY. The channel is closed here and the caller's handle
  // is left untouched, so the caller has nothing to close.
  trusty::close(channel);
  return rc;
}

int qelv_init_imgversion(handle_t handle) {
  ImageVersionHeader header{QELV_IMGVERSION_INIT, 0, 0, 0};
  iovec_t request{&header, sizeof header};
  return exchange(handle, &header, &request, 1);
}

int qelv_set_imgversion(handle_t handle, uint8_t img_type, uint32_t version) {
  ImageVersionHeader header{QELV_IMGVERSION_SET, 0, 0, 0};
  // The image type is in byte 0, bytes 1 to 3 are zero, and the version is in bytes 4 to 7,
  // little-endian. Type 0 with version 0x0102 gives 00 00 00 00 02 01 00 00, sent behind the
  // header as one 24-byte message.
  uint8_t payload[8] = {img_type, 0, 0, 0};
  base::store_le32(payload + 4, version);
  iovec_t request[2] = {{&header, sizeof header}, {payload, sizeof payload}};
  return exchange(handle, &header, request, 2);
}

void qelvimgversion_close(handle_t handle) { trusty::close(handle); }
