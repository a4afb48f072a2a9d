/*
 * Opens, reads, writes and removes files, FIFOs and device nodes through a handle that holds the
 * descriptor. Opening sets the handle up, and closing marks it not open. Reads and writes take the
 * wanted size in length and put the count actually moved there.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/osal.h"
#include "platform/handset_root.h"

namespace {

int platform_flags(int flags) {
  int result = 0;  // reading only is the default
  if (flags & OSAL_OPEN_CREATE) result |= O_CREAT;
  if (flags & OSAL_OPEN_APPEND) result |= O_APPEND;
  if (flags & OSAL_OPEN_WRITE_ONLY) result |= O_WRONLY;
  if (flags & OSAL_OPEN_READ_WRITE) result |= O_RDWR;
  if (flags & OSAL_OPEN_TRUNCATE) result |= O_TRUNC;
  if (flags & OSAL_OPEN_NON_BLOCKING) result |= O_NONBLOCK;
  return result;
}

}  // namespace

// The handle changes only on success; permissions matter only with OSAL_OPEN_CREATE.
int OSAL_fileOpen(OSAL_FileHandle* handle, const char* path, int flags, int permissions) {
  if (handle == nullptr || path == nullptr) return 0;
  const int open_flags = platform_flags(flags);
  // A device node that is a socket on this host is connected to.
  const int fd = (open_flags & O_CREAT) ? open(path, open_flags | O_CLOEXEC, permissions)
                                        : platform::device_open(path, open_flags);
  if (fd < 0) return 0;
  handle->fd = fd;
  handle->not_socket = false;
  return 1;
}

int OSAL_fileClose(OSAL_FileHandle* handle) {
  if (handle == nullptr || handle->fd == OSAL_FILE_NOT_OPEN) return 0;
  const int fd = handle->fd;
  // Cleared before close(), so even a failed close leaves no stale descriptor number, and a second
  // call returns 0.
  handle->fd = OSAL_FILE_NOT_OPEN;
  handle->not_socket = false;
  return close(fd) == 0 ? 1 : 0;
}

// End of file is a success with *length 0; on failure *length keeps the requested size.
int OSAL_fileRead(OSAL_FileHandle* handle, void* buffer, int* length) {
  if (handle == nullptr || buffer == nullptr || length == nullptr || *length < 0) return 0;
  const ssize_t n = read(handle->fd, buffer, static_cast<size_t>(*length));
  if (n < 0) return 0;
  *length = static_cast<int>(n);
  return 1;
}

// A short write also returns 1, so callers must compare *length with what they asked for.
int OSAL_fileWrite(OSAL_FileHandle* handle, const void* data, int* length) {
  if (handle == nullptr || data == nullptr || length == nullptr || *length < 0) return 0;
  // A device that is a socket on this host must not end the process when its peer has gone.
  const size_t size = static_cast<size_t>(*length);
  ssize_t n = -1;
  if (!handle->not_socket) {
    n = send(handle->fd, data, size, MSG_NOSIGNAL);
    // On a FIFO the first send() fails with ENOTSOCK and the same call goes on to write(), so no
    // data is lost.
    if (n < 0 && errno == ENOTSOCK) handle->not_socket = true;
  }
  if (handle->not_socket) n = write(handle->fd, data, size);
  if (n < 0) return 0;
  *length = static_cast<int>(n);
  return 1;
}

// The umask narrows 0777, and an existing path makes this fail; _QUEP_muxInitFifo therefore
// removes the path first and sets the mode afterwards.
int OSAL_fifoMake(const char* path) { return mkfifo(path, 0777) == 0 ? 1 : 0; }

int OSAL_fileRemove(const char* path) { return unlink(path) == 0 ? 1 : 0; }
