// The sixteen FIFOs of the eight IMS channels.
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/handset_root.h"
#include "quep_mux.h"

const char* const g_quep_channel_names[QUEP_CHANNELS] = {
    "videoCmdEvt", "videoStream", "voiceStream", "isiRpc", "isiEvtRpc", "sip", "isip", "csmEvt"};

FifoChannel g_quep_read_fifos[QUEP_CHANNELS];
FifoChannel g_quep_write_fifos[QUEP_CHANNELS];
std::recursive_mutex g_quep_fifo_lock;
uint64_t g_quep_fifo_generation = 0;

namespace {

std::string fifo_path(int target, const char* direction) {
  return platform::handset_path(std::string(QUEP_FIFO_DIR) + "/quep-" +
                                g_quep_channel_names[target] + direction);
}

// The channel of an "-r" FIFO, or -1 for a "-w" FIFO.
int read_fifo_target(const FifoChannel* fifo) {
  for (int target = 0; target < QUEP_CHANNELS; ++target) {
    if (fifo == &g_quep_read_fifos[target]) return target;
  }
  return -1;
}

// "-r" FIFOs never block their writer, the modem reader: a record that does not fit now fails
// at once. A record is at most 3652 bytes, less than what a pipe takes in one piece, so such a
// write puts all of the record into the FIFO or nothing.
int fifo_open_flags(const FifoChannel* fifo) {
  return read_fifo_target(fifo) >= 0 ? OSAL_OPEN_READ_WRITE | OSAL_OPEN_NON_BLOCKING
                                     : OSAL_OPEN_READ_WRITE;
}

// Counts a record that the FIFO could not take, and logs it at most once a second.
void count_dropped(FifoChannel* fifo) {
  ++fifo->dropped;
  OSAL_TimeVal now{};
  if (!g_quep_time_now(&now)) return;
  const int64_t now_us = int64_t{now.sec} * 1000000 + now.usec;
  if (fifo->drop_logged_us >= 0 && now_us - fifo->drop_logged_us < 1000000) return;
  fifo->drop_logged_us = now_us;
  const int target = read_fifo_target(fifo);
  OSAL_log("%s: %s fifo full, %u records dropped so far.\n", "_QUEP_muxWriteDataToFifo",
           target >= 0 ? g_quep_channel_names[target] : fifo->path, fifo->dropped);
}

}  // namespace

int _QUEP_muxInitFifo(const char* path, FifoChannel* fifo) {
  std::lock_guard lock(g_quep_fifo_lock);
  OSAL_strCopyN(fifo->path, path, sizeof fifo->path);
  OSAL_fileRemove(fifo->path);
  OSAL_fifoMake(fifo->path);
  if (OSAL_fileOpen(&fifo->file, fifo->path, fifo_open_flags(fifo), 0)) {
    // The IMS processes on the other side run as other users.
    fchmod(fifo->file.fd, 0666);
    return 1;
  }
  fifo->file.fd = OSAL_FILE_NOT_OPEN;
  QUEP_shutdown();
  OSAL_log("%s:%d Open %s device FAIL.\n", "_QUEP_muxInitFifo", 170, path);
  return 0;
}

int _QUEP_muxCreateFifos() {
  std::lock_guard lock(g_quep_fifo_lock);
  ++g_quep_fifo_generation;
  for (int target = 0; target < QUEP_CHANNELS; ++target) {
    if (!_QUEP_muxInitFifo(fifo_path(target, "-r").c_str(), &g_quep_read_fifos[target])) return 0;
  }
  for (int target = 0; target < QUEP_CHANNELS; ++target) {
    if (!_QUEP_muxInitFifo(fifo_path(target, "-w").c_str(), &g_quep_write_fifos[target])) return 0;
  }
  return 1;
}

int _QUEP_muxCloseFifo(const char* path, FifoChannel* fifo) {
  std::lock_guard lock(g_quep_fifo_lock);
  ++g_quep_fifo_generation;
  if (fifo->file.fd != OSAL_FILE_NOT_OPEN) OSAL_fileClose(&fifo->file);
  OSAL_fileRemove(path);
  return 1;
}

void _QUEP_muxCloseFifos() {
  std::lock_guard lock(g_quep_fifo_lock);
  ++g_quep_fifo_generation;
  for (int target = 0; target < QUEP_CHANNELS; ++target) {
    _QUEP_muxCloseFifo(fifo_path(target, "-r").c_str(), &g_quep_read_fifos[target]);
  }
  for (int target = 0; target < QUEP_CHANNELS; ++target) {
    _QUEP_muxCloseFifo(fifo_path(target, "-w").c_str(), &g_quep_write_fifos[target]);
  }
}

int _QUEP_muxWriteDataToFifo(FifoChannel* fifo, const uint8_t* data, int length) {
  // The "-r" FIFOs are written without blocking, so holding the lock here is brief.
  std::lock_guard lock(g_quep_fifo_lock);
  if (fifo->file.fd == OSAL_FILE_NOT_OPEN) {
    OSAL_log("%s:%d write %s fifo but it is not opened yet.\n", "_QUEP_muxWriteDataToFifo", 230,
             fifo->path);
    if (!OSAL_fileOpen(&fifo->file, fifo->path, fifo_open_flags(fifo), 0)) {
      fifo->file.fd = OSAL_FILE_NOT_OPEN;
      OSAL_log("%s:%d Open %s fifo FAIL.\n", "_QUEP_muxWriteDataToFifo", 235, fifo->path);
      return 0;
    }
  }
  int written = length;
  if (!OSAL_fileWrite(&fifo->file, data, &written)) {
    if (errno == EAGAIN) {
      count_dropped(fifo);
      return 0;
    }
    OSAL_log("%s:%d Sending to %s FAIL.\n", "_QUEP_muxWriteDataToFifo", 242, fifo->path);
    return 0;
  }
  fifo->packets += 1;
  fifo->bytes += static_cast<uint32_t>(written);
  return 1;
}
