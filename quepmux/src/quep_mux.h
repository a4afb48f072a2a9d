// The multiplexer: eight IMS channels, each a pair of FIFOs, bridged to one modem pipe in
// fixed 3664-byte records.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "os/osal.h"

constexpr int QUEP_PAYLOAD_SIZE = 3652;
constexpr int QUEP_RECORD_SIZE = 3664;
constexpr int QUEP_CHANNELS = 8;
constexpr uint32_t QUEP_TARGET_READY = 8;
constexpr uint32_t QUEP_TARGET_READY_ECHO = 9;
constexpr const char* QUEP_DEVICE_PATH = "/dev/spipe_lte9";
constexpr const char* QUEP_FIFO_DIR = "/data/local/dexo";

// The unit on the modem pipe; integers are little-endian on the pipe.
struct MuxRecord {
  uint8_t payload[QUEP_PAYLOAD_SIZE];
  uint32_t type;
  uint32_t target;
  uint32_t length;
};
static_assert(sizeof(MuxRecord) == QUEP_RECORD_SIZE);

struct FifoChannel {
  char path[128];
  OSAL_FileHandle file;
  uint32_t packets;
  uint32_t bytes;
  // Records that an "-r" FIFO could not take when they came (its reader does not keep up), and
  // when that was last logged (microseconds of the time of day, -1 before the first time).
  uint32_t dropped;
  int64_t drop_logged_us = -1;
};

struct QuepDevice {
  OSAL_FileHandle file;
  std::mutex lock;  // device writes never interleave; opening and closing are serialised
};

extern const char* const g_quep_channel_names[QUEP_CHANNELS];
extern FifoChannel g_quep_read_fifos[QUEP_CHANNELS];   // "-r": the multiplexer writes them
extern FifoChannel g_quep_write_fifos[QUEP_CHANNELS];  // "-w": the IMS processes write them
// The FIFO table is shared by the read task (it writes the "-r" FIFOs, and creates and closes
// every FIFO on ready records and lost connections), the write task (it reads the "-w" FIFOs)
// and the main thread (whose shutdown closes them all): each use of a channel's descriptor or
// counters holds this lock. It is recursive because a failed set-up shuts down while holding it.
extern std::recursive_mutex g_quep_fifo_lock;
// Counts the creations and closings of the FIFOs (under the lock), so that the write task never
// reads a descriptor that was closed, and perhaps reused, while it waited.
extern uint64_t g_quep_fifo_generation;
extern QuepDevice g_quep_device;
extern std::atomic<bool> g_quep_peer_ready;

// Pauses and limits, kept as variables so that tests can shorten them.
extern uint32_t g_quep_retry_ms;      // after a failed device read or wait: 1000
extern uint32_t g_quep_idle_wait_ms;  // longest wait of the write task for FIFO data: 1000
extern long g_quep_stats_gap_sec;     // least time between two statistics dumps: 4
extern int (*g_quep_time_now)(OSAL_TimeVal* now);

// Device.
int QUEP_ioInit();
int QUEP_ioOpenDevice();
void QUEP_ioCloseDevice();
int QUEP_ioReadDevice(uint8_t* buffer, int length);
int QUEP_ioReadFully(uint8_t* buffer, int length);
int QUEP_ioWriteDevice(const uint8_t* data, int length);

// FIFOs.
int _QUEP_muxInitFifo(const char* path, FifoChannel* fifo);
int _QUEP_muxCreateFifos();
int _QUEP_muxCloseFifo(const char* path, FifoChannel* fifo);
void _QUEP_muxCloseFifos();
// An "-r" FIFO is written without blocking: a record it cannot take now is dropped for that
// channel and counted, so that one reader that stops reading never holds up the modem pipe.
int _QUEP_muxWriteDataToFifo(FifoChannel* fifo, const uint8_t* data, int length);

// Tasks, ready records and statistics.
int QUEP_init();
void QUEP_shutdown();
int _QUEP_muxInitWrite();
int _QUEP_muxSendReady(int answer);
void _QUEP_muxDumpStatistics();
void _QUEP_muxHandleRecord(const uint8_t* record);
void* _QUEP_muxReadDeviceTask(void* user);
void* _QUEP_muxWriteDeviceTask(void* user);
// One pass of the write task: 1 when it waited and found FIFO data (a pass that counts), 0
// after idling, a time-out or a failed wait.
int _QUEP_muxWritePass();

// The program: 0 after a termination signal, 255 when the signal handlers cannot be set up.
int quep_main();
