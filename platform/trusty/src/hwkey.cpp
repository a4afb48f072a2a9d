// The hardware-key client: one request and one reply over the service's port.
#include "trusty/hwkey.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/endian.h"

namespace trusty {

namespace {

// The service is reached by this port name; hwkey_open() hands back what connect() returns, a
// session handle or a negative error.
constexpr const char* kHwkeyPort = "com.android.trusty.hwkey";
constexpr uint32_t kGetKeyslot = 1;
// A reply repeats the request's command with the top bit set, so the answer to command 1 must
// begin with 0x80000001.
constexpr uint32_t kReplyBit = 0x80000000u;
constexpr size_t kReplyHeader = 16;
constexpr size_t kMaxKey = 2048;

// Each request takes the next number and its reply must echo it. Only equality is tested, so
// wrapping to 0 does no harm.
uint32_t next_op_id = 1;

}  // namespace

long hwkey_open() { return connect(kHwkeyPort, 0); }

long hwkey_get_keyslot_data(hwkey_session_t session, const char* slot_id, uint8_t* data,
                            uint32_t* data_size) {
  if (slot_id == nullptr || data == nullptr || data_size == nullptr) return ERR_INVALID_ARGS;
  const uint32_t op_id = next_op_id++;
  // Command at offset 0, op id at 4, the caller's capacity at 8, then the slot name with its NUL:
  // "abc" gives 12 + 4 = 16 bytes.
  std::string request =
      base::le32_bytes(kGetKeyslot) + base::le32_bytes(op_id) + base::le32_bytes(*data_size);
  request.append(slot_id, std::strlen(slot_id) + 1);
  iovec_t out{request.data(), request.size()};
  ipc_msg_t out_msg{1, &out, 0, nullptr};
  int rc = send_msg(session, &out_msg);
  if (rc < 0) return rc;

  uevent_t event{};
  rc = wait(session, &event, INFINITE_TIME);
  if (rc < 0) return rc;
  ipc_msg_info_t info{};
  rc = get_msg(session, &info);
  // If the wait reported a hang-up and no message can be had, the caller is told that the channel
  // closed.
  if (rc < 0) return (event.event & IPC_HANDLE_POLL_HUP) != 0 ? ERR_CHANNEL_CLOSED : rc;
  // The buffer is at most 16 + 2048 = 2064 bytes, whatever length the message claims.
  std::string reply(std::min(info.len, kReplyHeader + kMaxKey), '\0');
  iovec_t in{reply.data(), reply.size()};
  ipc_msg_t in_msg{1, &in, 0, nullptr};
  rc = read_msg(session, info.id, 0, &in_msg);
  // The message is given back before rc is checked, so a failed read does not keep it.
  put_msg(session, info.id);
  if (rc < 0) return rc;
  if (static_cast<size_t>(rc) < kReplyHeader ||
      base::load_le32(reply.data()) != (kGetKeyslot | kReplyBit) ||
      base::load_le32(reply.data() + 4) != op_id) {
    return ERR_IO;
  }
  const auto status = static_cast<int32_t>(base::load_le32(reply.data() + 8));
  // Negative statuses pass through; a positive one becomes ERR_GENERIC, so that a caller testing
  // for below zero still sees a failure.
  if (status != 0) return status < 0 ? status : ERR_GENERIC;
  const uint32_t size = base::load_le32(reply.data() + 12);
  // The stated size must fit the caller's buffer and match what was read: 48 bytes read means a
  // size of exactly 32. Until this passes, data and *data_size are untouched.
  if (size > *data_size || size != static_cast<size_t>(rc) - kReplyHeader) return ERR_IO;
  std::memcpy(data, reply.data() + kReplyHeader, size);
  *data_size = size;
  return NO_ERROR;
}

void hwkey_close(hwkey_session_t session) { close(session); }

}  // namespace trusty
