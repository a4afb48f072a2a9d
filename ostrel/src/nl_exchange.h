// The exchange with the Wi-Fi driver over generic netlink: one socket for the life of the
// tool, one request and its reply at a time.
#pragma once

#include <cstdint>

struct nl_msg;
struct nl_sock;
struct nlmsgerr;
struct sockaddr_nl;
struct ucred;

// The driver's family is fixed; it is never looked up by name.
constexpr int kRfcalFamilyId = 1022;
constexpr uint8_t kRfcalCmdRf = 1;
constexpr uint8_t kRfcalCmdDrvInfo = 2;

constexpr int kRfcalAttrIfindex = 1;
constexpr int kRfcalAttrRequest = 2;
constexpr int kRfcalAttrReply = 3;
constexpr int kRfcalAttrMax = 4;

constexpr int kRfcalDrvInfoLen = 6;
constexpr uint16_t kRfcalDrvInfoCapacity = 32;
constexpr uint16_t kRfcalReplyOverflow = 0xFFFF;

// Allocates and connects the socket. 0, or -1 after printing why (the tool then ends with 255).
int rfcal_nl_open();
void rfcal_nl_close();
// The generic netlink command of the following exchanges.
void rfcal_nl_set_command(uint8_t cmd);

// Sends the request bytes as attribute 2 and receives the reply into reply (capacity in
// *reply_len; afterwards the reply length, or 0xFFFF when it did not fit). 0 after a normal
// end, a negative netlink error or send result, or 2 when the message could not be built.
int nl_send_recv_msg(const uint8_t* request, int request_len, uint8_t* reply, uint16_t* reply_len);

int nl_reply_handler(nl_msg* msg, void* arg);
int nl_error_handler(sockaddr_nl* nla, nlmsgerr* err, void* arg);
int nl_finish_handler(nl_msg* msg, void* arg);
int nl_ack_handler(nl_msg* msg, void* arg);

// Asks the driver for its information (command 2); keeps the reply for rfcal_driver_info().
// Returns the reply length word.
uint16_t get_drv_info();
// The 6 bytes of the last driver-information reply of the right length.
const uint8_t* rfcal_driver_info();

// How long the receive loop waits for the driver before it gives up (5 seconds by default).
void rfcal_nl_set_reply_timeout_ms(int ms);

// A seam for tests: when set, the send and receive steps of every exchange are replaced by
// these (libnl still builds the messages and runs its receive state machine over the bytes
// that the receive function returns). Null members keep the socket's own step.
struct RfcalNlTestHooks {
  int (*send)(nl_sock* sk, nl_msg* msg) = nullptr;
  int (*recv)(nl_sock* sk, sockaddr_nl* nla, unsigned char** buf, ucred** creds) = nullptr;
};
void rfcal_nl_set_test_hooks(const RfcalNlTestHooks& hooks);
