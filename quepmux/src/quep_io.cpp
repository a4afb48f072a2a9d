// The modem pipe device.
#include <cstring>
#include <mutex>
#include <string>

#include "platform/handset_root.h"
#include "quep_mux.h"

// Keeps the single modem pipe handle and moves whole buffers over it. Reads and writes each open
// the pipe themselves when it is closed, so a lost connection needs no separate reconnect call. A
// read waits and reads on a copy of the handle, outside the lock, so that writes can go out
// meanwhile; a write holds the lock until its last byte.
QuepDevice g_quep_device{{OSAL_FILE_NOT_OPEN}, {}};

namespace {

// The caller holds the device lock. The mutex is not recursive, so code that already has it calls
// this and not QUEP_ioOpenDevice.
int open_locked() {
  if (g_quep_device.file.fd != OSAL_FILE_NOT_OPEN) return 1;
  const std::string path = platform::handset_path(QUEP_DEVICE_PATH);
  if (OSAL_fileOpen(&g_quep_device.file, path.c_str(), OSAL_OPEN_READ_WRITE, 0)) return 1;
  g_quep_device.file.fd = OSAL_FILE_NOT_OPEN;
  return 0;
}

}  // namespace

int QUEP_ioInit() {
  std::lock_guard lock(g_quep_device.lock);
  g_quep_device.file.fd = OSAL_FILE_NOT_OPEN;
  open_locked();  // a failure is left for the first read to retry
  return 1;
}

int QUEP_ioOpenDevice() {
  std::lock_guard lock(g_quep_device.lock);
  return open_locked();
}

void QUEP_ioCloseDevice() {
  std::lock_guard lock(g_quep_device.lock);
  if (g_quep_device.file.fd != OSAL_FILE_NOT_OPEN) OSAL_fileClose(&g_quep_device.file);
}

int QUEP_ioReadDevice(uint8_t* buffer, int length) {
  if (!QUEP_ioOpenDevice()) {
    OSAL_log("%s: Open %s device FAIL.\n", "QUEP_ioReadDevice", QUEP_DEVICE_PATH);
    return 0;
  }
  return QUEP_ioReadFully(buffer, length);
}

int QUEP_ioReadFully(uint8_t* buffer, int length) {
  OSAL_FileHandle file{};
  {
    std::lock_guard lock(g_quep_device.lock);
    file = g_quep_device.file;
  }
  OSAL_FdSet set{};
  OSAL_fdZero(&set);
  OSAL_fdSet(file.fd, &set);
  int timed_out = 0;
  if (!OSAL_waitReadable(&set, nullptr, nullptr, &timed_out)) return 0;
  int done = 0;
  // One read may bring part of a record: after 1000 of 3664 bytes, the next asks for 2664 at
  // offset 1000.
  while (done < length) {
    int n = length - done;
    if (!OSAL_fileRead(&file, buffer + done, &n)) return 0;  // the device stays open
    if (n == 0) {
      // The peer closed: the next read opens the device again.
      std::lock_guard lock(g_quep_device.lock);
      // The handle may have been replaced since the copy was taken; only the descriptor that
      // reached its end is closed.
      if (g_quep_device.file.fd == file.fd) OSAL_fileClose(&g_quep_device.file);
      return 0;
    }
    done += n;
  }
  return 1;
}

int QUEP_ioWriteDevice(const uint8_t* data, int length) {
  std::lock_guard lock(g_quep_device.lock);
  if (!open_locked()) return 0;
  int done = 0;
  while (done < length) {
    int n = length - done;
    if (!OSAL_fileWrite(&g_quep_device.file, data + done, &n)) return 0;
    done += n;
  }
  return 1;
}
