// The sixteen FIFOs of the eight IMS channels.
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "platform/handset_root.h"
#include "quep_mux.h"

const char* const g_quep_channel_names[QUEP_CHANNELS] = {
    "videoCmdEvt", "videoStream", "voiceStream", "isiRpc", "isiEvtRpc", "sip", "isip", "csmEvt"};

FifoChannel g_quep_read_fifos[QUEP_CHANNELS];
FifoChannel g_quep_write_fifos[QUEP_CHANNELS];

namespace {

std::string fifo_path(int target, const char* direction) {
  return platform::handset_path(std::string(QUEP_FIFO_DIR) + "/quep-" +
                                g_quep_channel_names[target] + direction);
}

}  // namespace

int _QUEP_muxInitFifo(const char* path, FifoChannel* fifo) {
  OSAL_strCopyN(fifo->path, path, sizeof fifo->path);
  OSAL_fileRemove(fifo->path);
  OSAL_fifoMake(fifo->path);
  if (OSAL_fileOpen(&fifo->file, fifo->path, OSAL_OPEN_READ_WRITE, 0)) {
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
  for (int target = 0; target < QUEP_CHANNELS; ++target) {
    if (!_QUEP_muxInitFifo(fifo_path(target, "-r").c_str(), &g_quep_read_fifos[target])) return 0;
  }
  for (int target = 0; target < QUEP_CHANNELS; ++target) {
    if (!_QUEP_muxInitFifo(fifo_path(target, "-w").c_str(), &g_quep_write_fifos[target])) return 0;
  }
  return 1;
}

int _QUEP_muxCloseFifo(const char* path, FifoChannel* fifo) {
  if (fifo->file.fd != OSAL_FILE_NOT_OPEN) OSAL_fileClose(&fifo->file);
  OSAL_fileRemove(path);
  return 1;
}

void _QUEP_muxCloseFifos() {
  for (int target = 0; target < QUEP_CHANNELS; ++target) {
    _QUEP_muxCloseFifo(fifo_path(target, "-r").c_str(), &g_quep_read_fifos[target]);
  }
  for (int target = 0; target < QUEP_CHANNELS; ++target) {
    _QUEP_muxCloseFifo(fifo_path(target, "-w").c_str(), &g_quep_write_fifos[target]);
  }
}

int _QUEP_muxWriteDataToFifo(FifoChannel* fifo, const uint8_t* data, int length) {
  if (fifo->file.fd == OSAL_FILE_NOT_OPEN) {
    OSAL_log("%s:%d write %s fifo but it is not opened yet.\n", "_QUEP_muxWriteDataToFifo", 230,
             fifo->path);
    if (!OSAL_fileOpen(&fifo->file, fifo->path, OSAL_OPEN_READ_WRITE, 0)) {
      fifo->file.fd = OSAL_FILE_NOT_OPEN;
      OSAL_log("%s:%d Open %s fifo FAIL.\n", "_QUEP_muxWriteDataToFifo", 235, fifo->path);
      return 0;
    }
  }
  int written = length;
  if (!OSAL_fileWrite(&fifo->file, data, &written)) {
    OSAL_log("%s:%d Sending to %s FAIL.\n", "_QUEP_muxWriteDataToFifo", 242, fifo->path);
    return 0;
  }
  fifo->packets += 1;
  fifo->bytes += static_cast<uint32_t>(written);
  return 1;
}
