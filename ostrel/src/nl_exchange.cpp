/*
 * Carries one request at a time to the driver and waits for its answer. A call builds a message,
 * sends it on the shared socket, then receives until a result variable that starts at 1 becomes
 * zero or negative. The reply handler copies data out through pointers parked in g_nl, while the
 * finish, ack and error handlers end the wait. The socket must be opened first, and the shared
 * state has no locking, so exchanges must not overlap.
 */
#include "nl_exchange.h"

#include "output.h"

#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>

namespace {

constexpr int kSocketBufferSize = 4096;
constexpr const char* kInterface = "wlan0";

struct NlState {
  nl_sock* sock = nullptr;
  uint32_t ifindex = 0;
  uint8_t command = kRfcalCmdRf;
  // The reply buffer of the exchange in progress, its capacity and its length word.
  uint8_t* reply = nullptr;
  uint16_t reply_capacity = 0;
  uint16_t* reply_len = nullptr;
  int reply_timeout_ms = 5000;
  RfcalNlTestHooks hooks;
  uint8_t drv_info[kRfcalDrvInfoLen] = {};
};

NlState g_nl;

// The message and the two callback sets of one exchange.
struct Exchange {
  nl_msg* msg = nullptr;
  nl_cb* cb = nullptr;    // receives the reply
  nl_cb* s_cb = nullptr;  // the socket's own set, used for sending
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    // An early return can leave later members null, hence the checks. Callback sets are reference
    // counted, so this put does not take s_cb away from the socket, which holds its own reference.
    if (s_cb != nullptr) nl_cb_put(s_cb);
    if (cb != nullptr) nl_cb_put(cb);
    if (msg != nullptr) nlmsg_free(msg);
  }
};

// Bounds the next blocking receive by the time left.
void set_receive_timeout(std::chrono::milliseconds left) {
  // SO_RCVTIMEO reads a zero time as "wait forever", so the value must not reach 0. Above that,
  // 2500 ms becomes 2 s and 500000 us.
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((left.count() % 1000) * 1000);
  setsockopt(nl_socket_get_fd(g_nl.sock), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

bool build_message(Exchange& ex, const uint8_t* request, int request_len) {
  // The port and sequence number stay automatic here; nl_send_auto fills them in.
  if (genlmsg_put(ex.msg, NL_AUTO_PORT, NL_AUTO_SEQ, kRfcalFamilyId, 0, 0, g_nl.command, 0) ==
      nullptr) {
    return false;
  }
  if (nla_put_u32(ex.msg, kRfcalAttrIfindex, g_nl.ifindex) < 0) return false;
  return nla_put(ex.msg, kRfcalAttrRequest, request_len, request) >= 0;
}

// Receives until a callback has ended the exchange. A receive error or a driver that keeps
// silent past the time limit ends it too, with a negative result.
void receive_reply(nl_cb* cb, int& result) {
  using clock = std::chrono::steady_clock;
  // One deadline covers the whole exchange, so messages that do not end it use up the same time
  // rather than restarting the wait.
  const auto deadline = clock::now() + std::chrono::milliseconds(g_nl.reply_timeout_ms);
  while (result > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      rfcal_log("%s(), the driver did not end the exchange in time", "nl_send_recv_msg");
      result = -NLE_AGAIN;
      break;
    }
    set_receive_timeout(left);
    const int rc = nl_recvmsgs(g_nl.sock, cb);
    // A handler may have stored its result during the same nl_recvmsgs call; that result wins over
    // rc.
    if (rc < 0 && result > 0) {
      rfcal_log("%s(), receive error %d", "nl_send_recv_msg", rc);
      result = rc;
    }
  }
}

}  // namespace

int rfcal_nl_open() {
  g_nl.sock = nl_socket_alloc();
  if (g_nl.sock == nullptr) {
    rfcal_print_line("Failed to allocate netlink socket.");
    return -1;
  }
  nl_socket_set_buffer_size(g_nl.sock, kSocketBufferSize, kSocketBufferSize);
  if (genl_connect(g_nl.sock) != 0) {
    rfcal_print_line("Failed to connect to generic netlink. drv not insmod");
    rfcal_nl_close();
    return -1;
  }
  g_nl.ifindex = if_nametoindex(kInterface);
  return 0;
}

void rfcal_nl_close() {
  if (g_nl.sock != nullptr) nl_socket_free(g_nl.sock);
  g_nl.sock = nullptr;
}

void rfcal_nl_set_command(uint8_t cmd) { g_nl.command = cmd; }

void rfcal_nl_set_reply_timeout_ms(int ms) { g_nl.reply_timeout_ms = ms; }

void rfcal_nl_set_test_hooks(const RfcalNlTestHooks& hooks) { g_nl.hooks = hooks; }

int nl_send_recv_msg(const uint8_t* request, int request_len, uint8_t* reply, uint16_t* reply_len) {
  Exchange ex;
  ex.msg = nlmsg_alloc();
  if (ex.msg == nullptr) {
    rfcal_print_line("failed to allocate netlink message");
    return 2;
  }
  ex.cb = nl_cb_alloc(NL_CB_DEFAULT);
  if (ex.cb == nullptr) {
    rfcal_print_line("failed to allocate cb callbacks");
    return 2;
  }
  ex.s_cb = nl_cb_alloc(NL_CB_DEFAULT);
  if (ex.s_cb == nullptr) {
    rfcal_print_line("failed to allocate s_cb callbacks");
    return 2;
  }
  // libnl takes the send override from the socket's own set but the receive override from the set
  // given to nl_recvmsgs, so the two hooks go into different sets.
  if (g_nl.hooks.send != nullptr) nl_cb_overwrite_send(ex.s_cb, g_nl.hooks.send);
  if (g_nl.hooks.recv != nullptr) nl_cb_overwrite_recv(ex.cb, g_nl.hooks.recv);

  if (!build_message(ex, request, request_len)) {
    rfcal_print_line("building message failed");
    return 2;
  }

  nl_cb_set(ex.cb, NL_CB_VALID, NL_CB_CUSTOM, nl_reply_handler, nullptr);
  nl_socket_set_cb(g_nl.sock, ex.s_cb);

  // By default libnl also requests an acknowledgement here, which is what lets nl_ack_handler end
  // a normal exchange.
  const int sent = nl_send_auto(g_nl.sock, ex.msg);
  if (sent < 0) {
    rfcal_print("%s send erro\n", "nl_send_recv_msg");
    return sent;
  }

  int result = 1;
  nl_cb_err(ex.cb, NL_CB_CUSTOM, nl_error_handler, &result);
  nl_cb_set(ex.cb, NL_CB_FINISH, NL_CB_CUSTOM, nl_finish_handler, &result);
  nl_cb_set(ex.cb, NL_CB_ACK, NL_CB_CUSTOM, nl_ack_handler, &result);
  g_nl.reply = reply;
  // The length word is both input and output, so the capacity is saved before a reply overwrites
  // it. Without a reply the word keeps the capacity.
  g_nl.reply_capacity = *reply_len;
  g_nl.reply_len = reply_len;

  receive_reply(ex.cb, result);

  // The buffer belongs to the caller and may be on its stack, as in get_drv_info, so the pointers
  // must not outlive the call.
  g_nl.reply = nullptr;
  g_nl.reply_len = nullptr;
  return result;
}

int nl_reply_handler(nl_msg* msg, void* /*arg*/) {
  if (g_nl.reply == nullptr || g_nl.reply_len == nullptr) {
    rfcal_print("[%s][%d][ERR]\n", "nl_reply_handler", 56);
    return NL_SKIP;
  }
  // The parser indexes this array by attribute type, from 0 to kRfcalAttrMax, so it needs one
  // entry more than the maximum.
  nlattr* attrs[kRfcalAttrMax + 1] = {};
  if (genlmsg_parse(nlmsg_hdr(msg), 0, attrs, kRfcalAttrMax, nullptr) < 0 ||
      attrs[kRfcalAttrReply] == nullptr) {
    rfcal_print("%s faild\n", "nl_reply_handler");
    return NL_SKIP;
  }
  const int len = nla_len(attrs[kRfcalAttrReply]);
  // Measured against the buffer's capacity, not the length word: a later message must not be
  // copied past the buffer after an oversized one has set the word to 0xFFFF.
  if (len > g_nl.reply_capacity) {
    rfcal_print("[%s][%d][%d][ERR]\n", "nl_reply_handler", 65, len);
    *g_nl.reply_len = kRfcalReplyOverflow;
  } else {
    *g_nl.reply_len = static_cast<uint16_t>(len);
    std::memcpy(g_nl.reply, nla_data(attrs[kRfcalAttrReply]), static_cast<size_t>(len));
  }
  // A reply does not end the exchange: the result stays at 1 until a finish, ack or error arrives.
  return NL_SKIP;
}

int nl_error_handler(sockaddr_nl* /*nla*/, nlmsgerr* err, void* arg) {
  *static_cast<int*>(arg) = err->error;
  return NL_STOP;
}

int nl_finish_handler(nl_msg* /*msg*/, void* arg) {
  *static_cast<int*>(arg) = 0;
  return NL_SKIP;
}

int nl_ack_handler(nl_msg* /*msg*/, void* arg) {
  *static_cast<int*>(arg) = 0;
  return NL_STOP;
}

uint16_t get_drv_info() {
  const uint8_t request[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t reply[kRfcalDrvInfoCapacity] = {};
  uint16_t reply_len = kRfcalDrvInfoCapacity;
  // The command stays selected after this call, so a following RF request has to set its own
  // again.
  rfcal_nl_set_command(kRfcalCmdDrvInfo);
  nl_send_recv_msg(request, sizeof(request), reply, &reply_len);
  // A failed exchange leaves the word at 32 and an oversized reply sets 0xFFFF; neither equals 6,
  // so the previously kept bytes survive.
  if (reply_len == kRfcalDrvInfoLen) std::memcpy(g_nl.drv_info, reply, kRfcalDrvInfoLen);
  return reply_len;
}

const uint8_t* rfcal_driver_info() { return g_nl.drv_info; }
