/*
 * Sends the boot protocol's messages and judges the chip's answers. The answered senders place
 * their payload at body + 4, complete the body and go through send_answered, which frames it,
 * writes it, reads the reply and checks it. A Sender record holds what differs between them: log
 * texts, tracing and whether type 0 counts as an acknowledgement. The speed message takes its own
 * path, as no reply is read for it. All of them use the single g_frame_buffer, so two sends must
 * not overlap.
 */
#include "senders.h"

#include "frame.h"
#include "log.h"
#include "manager.h"
#include "uart.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace skybridge {

namespace {

// An acknowledgement without payload has a 6-byte body, which makes 8 bytes with its two flags.
constexpr size_t kReplySize = 8;

struct Sender {
  const char* ok_text;    // logged when the whole frame is out
  const char* ack_text;   // logged when acknowledged, or null
  const char* nack_text;  // format of the refusal line
  bool zero_type_acks;
  bool trace_frame;  // the connect message logs its frame byte by byte
  bool trace_write;  // the data message logs every write
};

constexpr Sender kConnect{"send connect message ok", ">>>>>>>ACK CMD_CONNECT",
                          "CONNECT_NACK:%x %x %x %x %x %x %x %x", false, true, false};
constexpr Sender kStart{"send start message ok", ">>>>>>>ACK DATA_START",
                        "START_NACK:%x %x %x %x %x %x %x %x", true, false, false};
constexpr Sender kData{"send data message ok", nullptr, "DATA_NACK:%x %x %x %x %x %x %x %x", true,
                       false, true};
constexpr Sender kEnd{"send end message ok",
                      ">>>>>>>ACK DATA_END",
                      "END_NACK:%x %x %x %x %x %x %x %x",
                      true,
                      false,
                      false};
constexpr Sender kExec{"send exec message ok",
                       ">>>>>>>ACK EXEC",
                       "EXEC_NACK:%x %x %x %x %x %x %x %x",
                       true,
                       false,
                       false};

// A clock failure is kept apart from a failed write because send_answered then returns at once,
// without the refusal line.
enum WriteResult { kWriteDone, kWriteFailed, kClockFailed };

// Writes the frame in g_frame_buffer within the write budget.
WriteResult write_frame(int fd, size_t frame_len, const Sender& sender) {
  timespec begin{};
  if (!clock_now(begin)) {
    loge("get write begin time error!");
    return kClockFailed;
  }
  size_t sent = 0;
  while (sent < frame_len) {
    if (sender.trace_write)
      loge("send_data_message0 translated_size=%d", static_cast<int>(frame_len));
    const ssize_t n = write(fd, g_frame_buffer + sent, frame_len - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else {
      logd("warning: write errno=%d,try again", errno);
    }
    const long used = ms_since(begin);
    if (used < 0) {
      loge("get write end time error!");
      return kClockFailed;
    }
    // The budget is checked after the write, so at least one attempt is made, and a frame
    // completed just past the limit still counts as sent below.
    if (used > g_timing.write_budget_ms) {
      loge("wait write timeout!!!");
      break;
    }
    // The extra millisecond carries the wait past the limit: with a budget of 90 and 30 used it
    // waits up to 61, and 91 then exceeds 90.
    if (n <= 0) wait_fd(fd, POLLOUT, g_timing.write_budget_ms - used + 1);
  }
  if (sent < frame_len) return kWriteFailed;
  logd("%s", sender.ok_text);
  return kWriteDone;
}

// Reads up to 8 reply bytes within the acknowledgement budget; returns false on a clock failure.
// last_read is the result of the last read (0 when the budget ran out waiting).
bool read_reply(int fd, uint8_t* reply, size_t& got, ssize_t& last_read) {
  timespec begin{};
  if (!clock_now(begin)) {
    loge("get ack begin time error!");
    return false;
  }
  got = 0;
  last_read = 0;
  while (got < kReplySize) {
    const long used = ms_since(begin);
    if (used < 0) {
      loge("get ack end time error!");
      return false;
    }
    if (used > g_timing.ack_budget_ms) {
      loge("wait ack timeout!!!");
      break;
    }
    if (!wait_fd(fd, POLLIN, g_timing.ack_budget_ms - used + 1)) {
      // Forgets an earlier partial read, so a reply that stalls halfway is not taken for a
      // complete one when the budget runs out.
      last_read = 0;
      continue;
    }
    last_read = read(fd, reply + got, kReplySize - got);
    if (last_read > 0) {
      // The reply may arrive in pieces; they are collected in order until 8 bytes are there.
      got += static_cast<size_t>(last_read);
    } else if (last_read == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;  // the line is gone
    }
  }
  return true;
}

// Returns 0 only when the frame was written in full and a valid acknowledgement came back. It does
// not send again, so repeating is up to the caller.
int send_answered(int fd, const uint8_t* body, size_t body_len, const Sender& sender) {
  const size_t frame_len = uart_frame(body, body_len);
  if (sender.trace_frame) {
    logd("***********send_buffer translated_size = %d", static_cast<int>(frame_len));
    for (size_t i = 0; i < frame_len; ++i) {
      logd("***********send_buffer[%d]:%lx ", static_cast<int>(i),
           static_cast<unsigned long>(g_frame_buffer[i]));
    }
  }
  uint8_t reply[kReplySize] = {};
  const WriteResult written = write_frame(fd, frame_len, sender);
  if (written == kClockFailed) return -1;
  if (written == kWriteDone) {
    size_t got = 0;
    ssize_t last_read = 0;
    if (!read_reply(fd, reply, got, last_read)) return -1;
    if (sender.trace_frame) logd("******retval:%d ", static_cast<int>(last_read));
    if (last_read > 0) {
      // Decoding overwrites the sent frame in g_frame_buffer, which is possible here because the
      // write has finished. The reply's raw bytes stay in their own array for the refusal line.
      const size_t body_got = uart_unframe(reply, got);
      if (reply_acknowledges(g_frame_buffer, body_got, sender.zero_type_acks)) {
        if (sender.ack_text != nullptr) logd("%s", sender.ack_text);
        return 0;
      }
    }
  }
  // Write failures and timeouts end here as well as real refusals; reply bytes that did not arrive
  // show as 0.
  logd(sender.nack_text, reply[0], reply[1], reply[2], reply[3], reply[4], reply[5], reply[6],
       reply[7]);
  return -1;
}

}  // namespace

bool reply_acknowledges(const uint8_t* body, size_t length, bool zero_type_acks) {
  // Also keeps the reads of the header and the length - 2 below within the body.
  if (length < kBodyOverhead) return false;
  // The length field counts the payload only, so a plain 6-byte acknowledgement must carry 0
  // there.
  if (get_be16(body + 2) + kBodyOverhead != length) return false;
  if (crc16_xmodem(body, length - 2) != get_be16(body + length - 2)) return false;
  const uint16_t type = get_be16(body);
  return type == ACK || (zero_type_acks && type == 0);
}

int send_connect_message(int fd) {
  uint8_t body[kBodyOverhead];
  return send_answered(fd, body, uart_build_body(CMD_CONNECT, body, 0), kConnect);
}

int send_start_message(int fd, uint32_t image_size, uint32_t load_addr) {
  uint8_t body[kBodyOverhead + 8];
  // The load address goes first on the wire and the size second, the reverse of the parameter
  // order.
  put_be32(body + 4, load_addr);
  put_be32(body + 8, image_size);
  return send_answered(fd, body, uart_build_body(DATA_START, body, 8), kStart);
}

int send_data_message(int fd, const uint8_t* chunk, size_t chunk_len) {
  // Must come before the copy, since body has room for one chunk of at most 2560 bytes.
  if (chunk_len > kChunkSize) return -1;
  uint8_t body[kMaxBody];
  std::copy(chunk, chunk + chunk_len, body + 4);
  return send_answered(fd, body, uart_build_body(DATA_CHUNK, body, chunk_len), kData);
}

int send_end_message(int fd) {
  uint8_t body[kBodyOverhead];
  return send_answered(fd, body, uart_build_body(DATA_END, body, 0), kEnd);
}

int send_exec_message(int fd, uint32_t exec_addr) {
  uint8_t body[kBodyOverhead + 4];
  put_be32(body + 4, exec_addr);
  return send_answered(fd, body, uart_build_body(EXEC, body, 4), kExec);
}

int send_speed_message(int fd, long speed) {
  uint8_t body[kBodyOverhead + 4];
  put_be32(body + 4, static_cast<uint32_t>(speed));
  const size_t frame_len = uart_frame(body, uart_build_body(SET_SPEED, body, 4));
  timespec begin{};
  if (!clock_now(begin)) return -1;
  size_t sent = 0;
  ssize_t n = 0;
  while (sent < frame_len) {
    n = write(fd, g_frame_buffer + sent, frame_len - sent);
    if (n > 0) sent += static_cast<size_t>(n);
    const long used = ms_since(begin);
    if (used < 0) return -1;
    // Running over the budget is an error only while part of the frame is still unsent.
    if (sent < frame_len && used > g_timing.write_budget_ms) return -1;
    if (n <= 0) wait_fd(fd, POLLOUT, g_timing.write_budget_ms - used + 1);
  }
  logd("write  success retval=%d", static_cast<int>(n));
  // The line speed changes only after this pause, so the message goes out at the old speed and the
  // chip has time to switch.
  sleep_ms(g_timing.speed_settle_ms);
  set_uart_speed(fd, speed);
  logd("set AP uart speed = %ld,Do Not check ACK", speed);
  return 0;
}

}  // namespace skybridge
