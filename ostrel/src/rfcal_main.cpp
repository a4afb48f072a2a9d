/*
 * Turns the command line into one exchange with the driver. rfcal_main resolves the command word
 * to a table row, opens the socket and asks for the driver information. With that in, run_command
 * lets the row's encoder fill a request, sends it, checks the reply header and hands the remaining
 * bytes to the row's printer. Without it, rfcal_handle_special_cmd prints a line instead and
 * nothing is encoded or sent.
 */
#include "rfcal_main.h"

#include "base/endian.h"
#include "command_table.h"
#include "encoders.h"
#include "nl_exchange.h"
#include "output.h"

#include <cstring>

namespace {

constexpr int kExitUsage = 255;
constexpr int kRequestSize = 1024;
constexpr int kReplySize = 1024;
constexpr int kReplyHeaderLen = 8;
constexpr uint8_t kRequestType = 1;
constexpr uint8_t kReplyType = 2;
constexpr int32_t kStatusNotImplemented = -100;

// The flow when the driver did not give its information: no command can be sent.
void rfcal_handle_special_cmd(const RfcalCommand* cmd) {
  rfcal_log("ZKT entry %s(), cmd = %s", __func__, cmd->name);
  if (std::strcmp(cmd->name, "conn_status") == 0) {
    rfcal_print_line("not connected AP");
    rfcal_log("ZKT leval %s(), return 1", __func__);
    rfcal_log("ZKT levaling %s(), return -2", "get_drv_info");
  } else {
    rfcal_log("ZKT levaling %s()", __func__);
    rfcal_print_line("get drv info err");
  }
}

// Encodes, sends and prints one command once the driver information is in.
void run_command(const RfcalCommand* cmd, int argc, const char* const* argv) {
  if (cmd->encoder == nullptr) {
    rfcal_print_line("func null");
    return;
  }
  uint8_t request[kRequestSize] = {};
  uint16_t payload_len = 0;
  // The encoder writes behind the 4-byte header and is not told the room left, 1024 - 4 = 1020
  // bytes, so it must keep to that itself.
  if (cmd->encoder(argc, argv, request + 4, &payload_len) != 0) {
    rfcal_print_line(cmd->help);
    return;
  }
  request[0] = kRequestType;
  request[1] = cmd->id;
  base::store_le16(request + 2, payload_len);

  uint8_t reply[kReplySize] = {};
  uint16_t reply_len = kReplySize;
  rfcal_nl_set_command(kRfcalCmdRf);
  nl_send_recv_msg(request, 4 + payload_len, reply, &reply_len);

  // The reply buffer starts zeroed, so if no answer is written into it, type 0 fails here. The
  // length check also keeps the printer's data length from going negative.
  if (reply[0] != kReplyType || reply[1] != cmd->id || reply_len < kReplyHeaderLen ||
      reply_len > kReplySize) {
    rfcal_print_line("communication error");
    rfcal_print("msg->type = %d, cmd->id = %d, subtype = %d, r_len = %d\n", reply[0], cmd->id,
                reply[1], reply_len);
    return;
  }
  const int32_t status = static_cast<int32_t>(base::load_le32(reply + 4));
  if (status == kStatusNotImplemented) {
    rfcal_print_line("korrin not realize");
    return;
  }
  rfcal_print("ret: status %d :end\n", status);
  if (cmd->printer != nullptr) {
    cmd->printer(cmd, reply + kReplyHeaderLen, reply_len - kReplyHeaderLen);
  }
}

}  // namespace

int rfcal_main(int argc, char** argv) {
  int next = 1;
  if (next < argc && std::strcmp(argv[next], "wlan0") == 0) ++next;
  if (next >= argc) {
    print_usage();
    return kExitUsage;
  }
  const RfcalCommand* cmd = find_command(argv[next]);
  if (cmd == nullptr) {
    rfcal_print("[%s][not match]\n", argv[next]);
    return kExitUsage;
  }
  if (rfcal_nl_open() != 0) return kExitUsage;

  if (get_drv_info() != kRfcalDrvInfoLen) {
    rfcal_handle_special_cmd(cmd);
  } else {
    // For "wlan0 set_ar 1 5", argc is 5 and next is 2, so the encoder gets 2 arguments starting at
    // argv[3].
    run_command(cmd, argc - next - 1, argv + next + 1);
  }
  rfcal_nl_close();
  std::fflush(rfcal_output());
  return 0;
}
