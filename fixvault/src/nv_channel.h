// The NV channel: packets from the modem, the sync records they carry, the request machine
// that applies them to the in-memory images, and the replies.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t NV_PACKET_MAGIC = 0x524D4E56;
constexpr size_t NV_PACKET_HEADER_SIZE = 20;
constexpr size_t NV_PACKET_MAX = 1044;
constexpr size_t NV_REPLY_SIZE = 36;
constexpr size_t NV_RECORD_SIZE = 20;

constexpr uint32_t NV_RECORD_HEAD = 0;
constexpr uint32_t NV_RECORD_BODY = 1;
constexpr uint32_t NV_RECORD_TAIL = 2;

enum NvPacketResult {
  NV_PACKET_FIRST = 0,
  NV_PACKET_NEXT = 1,
  NV_PACKET_REFUSED = 2,
  NV_PACKET_READ_FAIL = 3
};

struct NvPacketHeader {
  uint32_t magic;
  uint32_t second;
  uint32_t group;
  uint32_t sub;
  uint32_t size;
};

struct NvSyncRecord {
  uint32_t type;
  uint32_t sequence;
  uint32_t partition_id;
  uint32_t start_sector;
  uint32_t sector_count;
};

struct NvReaderState {
  uint32_t group;
  uint32_t sub;
};

struct NvRequestState {
  int open;
  int step;  // 0 expect head, 1 expect body or tail, 2 copying body data
  uint32_t last_sequence;
  int slot;
  uint32_t write_offset;
  uint32_t expected;
};

// 1 when the next channel read takes the wake lock.
extern "C" __attribute__((visibility("default"))) unsigned char release_wake_lock;

extern int g_nv_channel_fd;
extern NvReaderState g_nv_reader;
extern NvRequestState g_nv_request;
// Pause between two attempts to open the channel.
extern unsigned g_nv_reopen_ms;

void nv_open_channel();
void nv_close_channel();
int channel_read(uint8_t* buffer, size_t capacity, size_t* count);
void nv_channel_write(const uint8_t* buffer, size_t length);
int _getPacket(const uint8_t** cursor, uint32_t* size);
int nv_read_record(const uint8_t** cursor, uint32_t* left, NvSyncRecord* record);
void nv_send_reply(uint8_t result);
void packetState();
int nv_end_request(int commit);
void nv_reset_channel();
void nv_reset_request();
// One pass of the channel: open, serve until a read fails, close.
void nv_serve_channel_once();
