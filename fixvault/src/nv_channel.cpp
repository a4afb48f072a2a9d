/*
 * Serves one channel connection at a time, applying the modem's write requests to the in-memory
 * images until a read fails. _getPacket checks the header and order of each packet, and
 * nv_process_payload feeds the payload to a state machine in g_nv_request, so one request may span
 * several packets. A tail record commits the request; an error, a new group or a lost channel
 * rolls it back. Replies take their group and sub from the packet still in g_packet, so a reply
 * must go out before the next read.
 */
#include "nv_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/endian.h"
#include "base/passed_fds.h"
#include "base/retry_eintr.h"
#include "nv_config.h"
#include "nv_image.h"
#include "nv_log.h"
#include "nv_wake_lock.h"
#include "platform/handset_root.h"

extern "C" {
// Starts at 1 so that the first read takes the lock. It is 0 only between the packets of an
// unfinished request, and nv_end_request sets it back. The attributes keep the plain C name
// exported even where symbols are hidden by default.
__attribute__((visibility("default"))) unsigned char release_wake_lock = 1;
}

int g_nv_channel_fd = -1;
NvReaderState g_nv_reader;
NvRequestState g_nv_request;
unsigned g_nv_reopen_ms = 1000;

namespace {

// Holds the latest packet. The cursor handed out by _getPacket points into it and is good only
// until the next read.
uint8_t g_packet[NV_PACKET_MAX];
size_t g_packet_length = 0;
// Whether the channel is a socket, whose peer may pass descriptors beside its packets.
bool g_nv_channel_socket = false;

NvPacketHeader packet_header() {
  return {base::load_le32(g_packet), base::load_le32(g_packet + 4), base::load_le32(g_packet + 8),
          base::load_le32(g_packet + 12), base::load_le32(g_packet + 16)};
}

// The payload ended inside the request: acknowledge the packet and keep the wake lock.
void nv_packet_received() {
  nv_send_reply(1);
  release_wake_lock = 0;
}

}  // namespace

// Blocks until the channel opens, however long that takes, so callers have no failure to handle.
void nv_open_channel() {
  for (;;) {
    g_nv_channel_fd = platform::device_open(g_nv_config.channel_path, O_RDWR);
    if (g_nv_channel_fd >= 0) {
      struct stat st;
      // If fstat fails the channel counts as no socket and is read with plain read().
      g_nv_channel_socket = fstat(g_nv_channel_fd, &st) == 0 && S_ISSOCK(st.st_mode);
      return;
    }
    usleep(g_nv_reopen_ms * 1000);
  }
}

void nv_close_channel() {
  if (g_nv_channel_fd >= 0) {
    // What the peer left queued on a socket is let go where the daemon does not wait for it.
    base::unique_fd channel(g_nv_channel_fd);
    // The socket is moved out, so release_connection now owns it; any other descriptor is closed
    // by unique_fd at the end of this block.
    if (g_nv_channel_socket) base::release_connection(std::move(channel));
  }
  g_nv_channel_fd = -1;
}

namespace {

// One read of the channel: read(), or on a socket one message, whose passed descriptors (the
// protocol carries none) are let go where the daemon does not wait for them. A message whose
// descriptors do not fit the table fails the read with EMFILE, as any failed read.
ssize_t nv_read_channel(uint8_t* buffer, size_t size, int* error) {
  if (!g_nv_channel_socket) {
    // errno is copied straight after the read, before a log call can change it.
    const ssize_t n = base::retry_eintr([&] { return read(g_nv_channel_fd, buffer, size); });
    *error = errno;
    return n;
  }
  const base::ReceivedMessage got = base::receive_message(g_nv_channel_fd, buffer, size);
  *error = got.size < 0 ? got.error : errno;
  return got.size;
}

}  // namespace

// Returns 1 and sets *count, or returns 0 and leaves *count alone. End of file (0 bytes) counts as
// a failure, which is how a peer that closes ends the serving pass.
int channel_read(uint8_t* buffer, size_t capacity, size_t* count) {
  int read_errno = 0;
  const ssize_t n = nv_read_channel(buffer, std::min(capacity, NV_PACKET_MAX), &read_errno);
  nv_log("%s: get wake_lock %d\n", "", release_wake_lock);
  // Comes before the test of n, so a failed read may take the lock too; packetState then drops it
  // through nv_end_request(0).
  if (release_wake_lock == 1) nv_take_wake_lock();
  if (n <= 0) {
    nv_log("%s: channel_read fail errno %d\n", "", read_errno);
    return 0;
  }
  *count = static_cast<size_t>(n);
  nv_log("%s: channel_read success\n", "");
  return 1;
}

void nv_channel_write(const uint8_t* buffer, size_t length) {
  // A channel that is a socket on this host must not end the daemon when the peer has gone.
  ssize_t n = send(g_nv_channel_fd, buffer, length, MSG_NOSIGNAL);
  // On a device node send fails with ENOTSOCK before any byte goes out, so the write does not
  // duplicate the reply.
  if (n < 0 && errno == ENOTSOCK) n = write(g_nv_channel_fd, buffer, length);
  (void)n;
}

// Sets *cursor and *size only for NV_PACKET_FIRST and NV_PACKET_NEXT. A refused packet leaves
// g_nv_reader unchanged, so the packet that was due is still accepted afterwards.
int _getPacket(const uint8_t** cursor, uint32_t* size) {
  nv_log("%s: _getPacket\n", "");
  g_packet_length = 0;
  if (!channel_read(g_packet, sizeof g_packet, &g_packet_length)) {
    nv_log("%s: fail channel_read\n", "");
    return NV_PACKET_READ_FAIL;
  }
  // Must precede packet_header(), which would otherwise mix in bytes left from an earlier packet.
  if (g_packet_length < NV_PACKET_HEADER_SIZE) {
    nv_log("%s: fail PACKET_HEAD\n", "");
    return NV_PACKET_REFUSED;
  }
  const NvPacketHeader header = packet_header();
  if (header.magic != NV_PACKET_MAGIC) {
    nv_log("%s: fail _MAGICNUM\n", "");
    return NV_PACKET_REFUSED;
  }
  // The subtraction cannot wrap after the length test above. A packet of 592 bytes may announce up
  // to 572; bytes beyond the announced size are ignored.
  if (header.size > g_packet_length - NV_PACKET_HEADER_SIZE) {
    nv_log("%s: fail SIZE\n", "");
    return NV_PACKET_REFUSED;
  }
  NvReaderState& reader = g_nv_reader;
  const int length = static_cast<int>(g_packet_length);
  // Within a group sub must rise by exactly one: after group 7 sub 0 only sub 1 is taken, while a
  // repeated 0 or a jump to 2 is refused.
  if (header.group == reader.group) {
    if (header.sub != reader.sub + 1) {
      nv_log("%s: fail GROUP %d %d %d %d\n", "", static_cast<int>(reader.group),
             static_cast<int>(reader.sub), static_cast<int>(header.group),
             static_cast<int>(header.sub));
      return NV_PACKET_REFUSED;
    }
    reader.sub = header.sub;
    *cursor = g_packet + NV_PACKET_HEADER_SIZE;
    *size = header.size;
    nv_log("%s: _getPacket continue read %d size %d grp %d sub %d\n", "", length,
           static_cast<int>(header.size), static_cast<int>(header.group),
           static_cast<int>(header.sub));
    return NV_PACKET_NEXT;
  }
  // A change of group must start at sub 0. The new number need not be higher than the old one.
  if (header.sub != 0) {
    nv_log("%s: fail SUB %d %d %d %d\n", "", static_cast<int>(reader.group),
           static_cast<int>(reader.sub), static_cast<int>(header.group),
           static_cast<int>(header.sub));
    return NV_PACKET_REFUSED;
  }
  reader.group = header.group;
  reader.sub = 0;
  *cursor = g_packet + NV_PACKET_HEADER_SIZE;
  *size = header.size;
  nv_log("%s: _getPacket start read %d size %d grp %d sub %d\n", "", length,
         static_cast<int>(header.size), static_cast<int>(header.group), 0);
  return NV_PACKET_FIRST;
}

// Takes one record and moves *cursor and *left past it; with fewer than 20 bytes left it returns 0
// and changes neither.
int nv_read_record(const uint8_t** cursor, uint32_t* left, NvSyncRecord* record) {
  if (*left < NV_RECORD_SIZE) return 0;
  const uint8_t* p = *cursor;
  *record = {base::load_le32(p), base::load_le32(p + 4), base::load_le32(p + 8),
             base::load_le32(p + 12), base::load_le32(p + 16)};
  *cursor += NV_RECORD_SIZE;
  *left -= NV_RECORD_SIZE;
  return 1;
}

void nv_send_reply(uint8_t result) {
  const NvPacketHeader header = packet_header();
  // Zeroed in full because only bytes 0 to 20 are filled in: a 20-byte header with payload size 1,
  // then the result.
  uint8_t reply[NV_REPLY_SIZE] = {};
  base::store_le32(reply, header.magic);
  base::store_le32(reply + 4, 0);
  base::store_le32(reply + 8, header.group);
  base::store_le32(reply + 12, header.sub);
  base::store_le32(reply + 16, 1);
  reply[20] = result;
  nv_channel_write(reply, sizeof reply);
}

void nv_reset_channel() {
  g_nv_reader.group = 0xFFFFFFFFu;
  g_nv_reader.sub = 0;
}

// Slot -1 goes with step 0: no image is chosen until a head record has been accepted.
void nv_reset_request() { g_nv_request = {0, 0, 0, -1, 0, 0}; }

// Returns the result of nv_commit, or 1 when nothing was to be committed. At step 0 there is no
// slot yet, so the rollback is left out.
int nv_end_request(int commit) {
  NvRequestState& request = g_nv_request;
  int result = 1;
  if (commit) {
    result = nv_commit(request.slot);
  } else if (request.step != 0) {
    nv_rollback(request.slot);
  }
  // Must follow the commit or rollback, which still need the slot.
  nv_reset_request();
  release_wake_lock = 1;
  nv_drop_wake_lock();
  nv_log("%s: release wake lock\n", "");
  return result;
}

namespace {

// boundary means the payload ran out exactly after a record or its data, and no reply was sent.
// replied covers the rest, including a set *error, for which packetState sends the reply.
enum class PayloadEnd { boundary, replied };

// Works through one payload; returns how the packet ended, or sets *error to the failure text.
PayloadEnd nv_process_payload(const uint8_t* cursor, uint32_t left, const char** error) {
  NvRequestState& request = g_nv_request;
  while (left > 0) {
    if (request.step == 2) {
      // Data may be split across packets: of 512 expected bytes a first packet may bring 500,
      // leaving 12, and the next resumes at write_offset.
      const uint32_t n = std::min(left, request.expected);
      nv_copy_data(request.slot, request.write_offset, n, cursor);
      request.write_offset += n;
      request.expected -= n;
      cursor += n;
      left -= n;
      if (request.expected == 0) {
        request.step = 1;
        continue;
      }
      nv_packet_received();
      return PayloadEnd::replied;
    }
    NvSyncRecord record;
    if (!nv_read_record(&cursor, &left, &record)) {
      nv_packet_received();  // the bytes of a partial record are dropped
      return PayloadEnd::replied;
    }
    if (request.step == 0) {
      const int slot = nv_find_image(record.partition_id);
      if (record.type != NV_RECORD_HEAD || slot < 0) {
        *error = "%s: _syncGetHead fail\n";
        return PayloadEnd::replied;
      }
      // The head may carry any sequence number; each later record of the request must be one
      // higher.
      request.last_sequence = record.sequence;
      request.slot = slot;
      request.step = 1;
      continue;
    }
    if (record.sequence != request.last_sequence + 1) {
      *error = "%s: _syncGetBody fail\n";
      return PayloadEnd::replied;
    }
    if (record.type == NV_RECORD_BODY) {
      // Added in 64 bits: in 32 bits start 0xFFFFFFFF with count 2 would wrap to 1 and pass the
      // range test.
      const uint64_t end = uint64_t{record.start_sector} + record.sector_count;
      if (end > g_nv_images[request.slot].sectors) {
        *error = "%s: _syncGetBody fail\n";
        return PayloadEnd::replied;
      }
      request.last_sequence = record.sequence;
      // Marked before the data arrives, so the sectors are already on record if the request breaks
      // off halfway through the body.
      nv_mark_dirty(request.slot, record.start_sector, record.sector_count);
      // With 512-byte sectors, start 3 and count 1 give offset 1536 and 512 bytes expected.
      request.write_offset = record.start_sector * NV_SECTOR_SIZE;
      request.expected = record.sector_count * NV_SECTOR_SIZE;
      request.step = 2;
      continue;
    }
    if (record.type == NV_RECORD_TAIL) {
      request.last_sequence = record.sequence;
      nv_log("%s: sync _syncGetTail success\n", "");
      // The commit runs first because the reply carries its result. Anything behind the tail in
      // this packet is ignored.
      const int result = nv_end_request(1);
      nv_send_reply(static_cast<uint8_t>(result));
      return PayloadEnd::replied;
    }
    *error = "%s: _syncGetBody fail\n";
    return PayloadEnd::replied;
  }
  return PayloadEnd::boundary;
}

}  // namespace

// Leaves the loop only when a read fails; bad packets and bad requests are dealt with here and the
// channel stays open.
void packetState() {
  for (;;) {
    const uint8_t* cursor = nullptr;
    uint32_t size = 0;
    const int got = _getPacket(&cursor, &size);
    if (got == NV_PACKET_READ_FAIL) {
      nv_log("%s: packetState fail\n", "");
      nv_end_request(0);
      return;
    }
    // Gets no reply, and an open request stays as it was.
    if (got == NV_PACKET_REFUSED) {
      nv_log("%s: packetState skip\n", "");
      continue;
    }
    // The reader may still be following a group whose request has already ended, for instance
    // after an error; its further packets are answered with 0.
    if (got == NV_PACKET_NEXT && !g_nv_request.open) {
      nv_log("%s: packetState no req head\n", "");
      nv_send_reply(0);
      continue;
    }
    // A new group ends the unfinished request by rollback, and then this packet is processed as
    // the start of the next one.
    if (got == NV_PACKET_FIRST && g_nv_request.open) {
      nv_log("%s: packetState no req tail\n", "");
      nv_end_request(0);
    }
    g_nv_request.open = 1;
    const char* error = nullptr;
    nv_process_payload(cursor, size, &error);
    if (error != nullptr) {
      nv_log(error, "");
      // Undoes the request before the refusal is sent; this leaves g_packet alone, so the reply
      // still names the right packet.
      nv_end_request(0);
      nv_send_reply(0);
    }
  }
}

void nv_serve_channel_once() {
  nv_open_channel();
  nv_log("%s: channel open\n", "");
  // Forgets the previous connection. A peer that starts again with group 1 sub 0 would otherwise
  // be refused if group 1 was the last one seen.
  nv_reset_channel();
  nv_reset_request();
  packetState();
  nv_log("%s: channel close\n", "");
  nv_close_channel();
}
