// The read and write tasks, the ready handshake, statistics, start and shutdown.
#include "quep_mux.h"

#include <cstring>

#include "base/endian.h"

std::atomic<bool> g_quep_peer_ready{false};
uint32_t g_quep_retry_ms = 1000;
uint32_t g_quep_idle_wait_ms = 1000;
long g_quep_stats_gap_sec = 4;
int (*g_quep_time_now)(OSAL_TimeVal* now) = OSAL_timeNow;

namespace {

OSAL_TaskRec* g_read_task = nullptr;
OSAL_TaskRec* g_write_task = nullptr;
// Allocated once: records read from the device, data read from a "-w" FIFO, ready records.
uint8_t g_device_record[QUEP_RECORD_SIZE];
uint8_t g_fifo_data[QUEP_RECORD_SIZE];
uint8_t g_ready_record[QUEP_RECORD_SIZE];
std::atomic<long> g_last_dump_sec{0};

constexpr int TYPE_OFFSET = offsetof(MuxRecord, type);
constexpr int TARGET_OFFSET = offsetof(MuxRecord, target);
constexpr int LENGTH_OFFSET = offsetof(MuxRecord, length);

// Dumps statistics when the count of records taken before this one is a multiple of 16.
void count_record(uint32_t* count) {
  if (*count % 16 == 0) _QUEP_muxDumpStatistics();
  ++*count;
}

void handle_ready(bool echo) {
  if (g_quep_peer_ready.load(std::memory_order_acquire)) {
    OSAL_log(echo ? "QUEM is already ready with echo.\n" : "QUEM is already ready.\n");
  } else {
    OSAL_log(echo ? "QUEM is ready now with echo.\n" : "QUEM is ready now.\n");
    if (!_QUEP_muxInitWrite()) OSAL_log("!!!Write init failed!!!\n");
    g_quep_peer_ready.store(true, std::memory_order_release);
  }
  if (!echo && !_QUEP_muxSendReady(1)) OSAL_log("Failed to echo back QUEM ready event.\n");
}

}  // namespace

int _QUEP_muxSendReady(int answer) {
  // The main thread sends the first ready record while the read task may already answer one.
  static std::mutex ready_lock;
  std::lock_guard lock(ready_lock);
  base::store_le32(g_ready_record + LENGTH_OFFSET, 0);
  base::store_le32(g_ready_record + TARGET_OFFSET,
                   answer == 1 ? QUEP_TARGET_READY : QUEP_TARGET_READY_ECHO);
  return QUEP_ioWriteDevice(g_ready_record, QUEP_RECORD_SIZE);
}

void _QUEP_muxDumpStatistics() {
  OSAL_TimeVal now{};
  if (!g_quep_time_now(&now)) return;
  long last = g_last_dump_sec.load();
  if (now.sec < last + g_quep_stats_gap_sec) return;
  // Both tasks may get here at once: only the one that moves the time on dumps.
  if (!g_last_dump_sec.compare_exchange_strong(last, now.sec)) return;
  OSAL_log("\n[statistics dump]\n");
  OSAL_log("%36s \t pkt, \t sz, \t, time sec:%d usec:%d\n", "qname", static_cast<int>(now.sec),
           static_cast<int>(now.usec));
  const FifoChannel* rows[] = {&g_quep_write_fifos[0], &g_quep_write_fifos[1],
                               &g_quep_read_fifos[0], &g_quep_read_fifos[1]};
  std::lock_guard lock(g_quep_fifo_lock);
  for (const FifoChannel* fifo : rows) {
    OSAL_log("%36s \t %d \t %d\n", fifo->path, static_cast<int>(fifo->packets),
             static_cast<int>(fifo->bytes));
  }
  OSAL_log("\n");
}

void _QUEP_muxHandleRecord(const uint8_t* record) {
  const uint32_t target = base::load_le32(record + TARGET_OFFSET);
  if (target < QUEP_CHANNELS) {
    uint32_t length = base::load_le32(record + LENGTH_OFFSET);
    // The payload holds no more than its size: a longer length passes on the whole payload.
    if (length > QUEP_PAYLOAD_SIZE) length = QUEP_PAYLOAD_SIZE;
    _QUEP_muxWriteDataToFifo(&g_quep_read_fifos[target], record, static_cast<int>(length));
    if (target == 0) {
      OSAL_log("%s: receive QUEM_VIDEO_CMDEVT_TARGET, type %d\n", "_QUEP_muxReadDeviceTask",
               static_cast<int>(base::load_le32(record + TYPE_OFFSET)));
    }
  } else if (target == QUEP_TARGET_READY || target == QUEP_TARGET_READY_ECHO) {
    handle_ready(target == QUEP_TARGET_READY_ECHO);
  } else {
    OSAL_log("_QUEP_mux unknown target:%d\n", static_cast<int>(target));
    OSAL_log("_QUEP_mux unknown target:%d\n", static_cast<int>(target));
  }
}

void* _QUEP_muxReadDeviceTask(void* /*user*/) {
  uint32_t count = 0;
  for (;;) {
    if (!QUEP_ioReadDevice(g_device_record, QUEP_RECORD_SIZE)) {
      if (g_quep_peer_ready.load(std::memory_order_acquire)) {
        g_quep_peer_ready.store(false, std::memory_order_release);
        _QUEP_muxCloseFifos();
        OSAL_log("%s: QUEM connection is lost.\n", "_QUEP_muxReadDeviceTask");
      }
      OSAL_log("%s: QUEM read fail, retry later.\n", "_QUEP_muxReadDeviceTask");
      OSAL_sleepMs(g_quep_retry_ms);
      continue;
    }
    _QUEP_muxHandleRecord(g_device_record);
    count_record(&count);
  }
  return nullptr;
}

int _QUEP_muxWritePass() {
  if (!g_quep_peer_ready.load(std::memory_order_acquire)) {
    OSAL_sleepMs(g_quep_retry_ms);
    return 0;
  }
  OSAL_FdSet set{};
  OSAL_fdZero(&set);
  int waiting_on = 0;
  uint64_t generation = 0;
  {
    std::lock_guard lock(g_quep_fifo_lock);
    generation = g_quep_fifo_generation;
    for (const FifoChannel& fifo : g_quep_write_fifos) {
      if (fifo.file.fd != OSAL_FILE_NOT_OPEN) waiting_on += OSAL_fdSet(fifo.file.fd, &set);
    }
  }
  if (waiting_on == 0) {
    // The FIFOs could not be set up: nothing to wait on until the next ready record.
    OSAL_sleepMs(g_quep_retry_ms);
    return 0;
  }
  const OSAL_TimeVal limit{static_cast<long>(g_quep_idle_wait_ms / 1000),
                           static_cast<long>(g_quep_idle_wait_ms % 1000) * 1000};
  int timed_out = 0;
  if (!OSAL_waitReadable(&set, nullptr, &limit, &timed_out)) {
    OSAL_log("%s:%d Failed to seletec fd for writing to device.\n", "_QUEP_muxWriteDeviceTask",
             374);
    OSAL_sleepMs(g_quep_retry_ms);
    return 0;
  }
  if (timed_out) return 0;  // nothing arrived: wait again, without counting a pass
  for (FifoChannel& fifo : g_quep_write_fifos) {
    int length = QUEP_RECORD_SIZE;
    {
      // The device write below may block on the modem: it runs without the lock.
      std::lock_guard lock(g_quep_fifo_lock);
      // FIFOs closed or made anew during the wait: their descriptors are not the ones that
      // were ready.
      if (g_quep_fifo_generation != generation) break;
      OSAL_FileHandle file = fifo.file;
      int is_set = 0;
      OSAL_fdIsSet(file.fd, &set, &is_set);
      if (file.fd == OSAL_FILE_NOT_OPEN || !is_set) continue;
      if (!OSAL_fileRead(&file, g_fifo_data, &length) || length == 0) continue;
      fifo.packets += 1;
      fifo.bytes += static_cast<uint32_t>(length);
    }
    QUEP_ioWriteDevice(g_fifo_data, length);
  }
  return 1;
}

void* _QUEP_muxWriteDeviceTask(void* /*user*/) {
  uint32_t count = 0;
  for (;;) {
    if (_QUEP_muxWritePass()) count_record(&count);
  }
  return nullptr;
}

int _QUEP_muxInitWrite() {
  if (!_QUEP_muxCreateFifos()) {
    OSAL_log("!!!FIFO create failed!!!\n");
    return 0;
  }
  if (g_write_task != nullptr) return 1;
  g_write_task = OSAL_taskStart("quep_mux_write_task", 0, 4096, _QUEP_muxWriteDeviceTask, nullptr);
  if (g_write_task == nullptr) {
    QUEP_shutdown();
    OSAL_log("%s:%d Create Task Failed.\n", "_QUEP_muxInitWrite", 550);
    return 0;
  }
  return 1;
}

int QUEP_init() {
  _QUEP_muxCloseFifos();
  QUEP_ioInit();
  g_read_task = OSAL_taskStart("quep_mux_read_task", 99, 4096, _QUEP_muxReadDeviceTask, nullptr);
  if (g_read_task == nullptr) {
    QUEP_shutdown();
    OSAL_log("%s:%d Create Task Failed.\n", "QUEP_init", 812);
    return 0;
  }
  if (!_QUEP_muxSendReady(0)) OSAL_log("Failed to send QUEP ready event.\n");
  return 1;
}

void QUEP_shutdown() {
  _QUEP_muxCloseFifos();
  // The task records stay: both tasks run until the process ends, and a later ready record
  // reuses the write task instead of starting a second one.
  QUEP_ioCloseDevice();
}

int quep_main() {
  if (!OSAL_signalInit()) return 255;
  QUEP_init();
  while (!OSAL_signalWait()) {
  }
  OSAL_signalFree();
  QUEP_shutdown();
  return 0;
}
