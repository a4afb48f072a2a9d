// The device: a block or character device, or an image file.
#include "exfat.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns a path into an ExfatDevice and moves bytes between memory and that descriptor at absolute
// offsets. exfat_device_open picks the access mode, accepts block and character devices and
// regular files, then fills in size and partition start; the descriptor stays open until
// exfat_device_close. Reads and writes carry their own offset, so they do not depend on the
// descriptor's file position.
int exfat_device_open_writable(const char* path) {
  int fd = open(path, O_RDWR);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
    int ro = 0;
    // Opening for writing does not prove that a block device accepts writes, so its read-only flag
    // is asked too. If the query fails, the device counts as writable.
    if (ioctl(fd, BLKROGET, &ro) == 0 && ro) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

std::optional<ExfatDevice> exfat_device_open(const char* path, int mode) {
  ExfatDevice dev;
  switch (mode) {
    case EXFAT_MODE_RO:
      dev.fd = open(path, O_RDONLY);
      if (dev.fd < 0) {
        exfat_print("failed to open `%s' in read-only mode", path);
        return std::nullopt;
      }
      break;
    case EXFAT_MODE_RW:
      dev.fd = exfat_device_open_writable(path);
      if (dev.fd < 0) {
        exfat_print("failed to open `%s' in read-write mode", path);
        return std::nullopt;
      }
      dev.writable = 1;
      break;
    // Other modes try for write access first and fall back to read-only, leaving dev.writable
    // unset.
    default:
      dev.fd = exfat_device_open_writable(path);
      if (dev.fd >= 0) {
        dev.writable = 1;
        break;
      }
      dev.fd = open(path, O_RDONLY);
      if (dev.fd < 0) {
        exfat_print("failed to open `%s'", path);
        return std::nullopt;
      }
      exfat_log_warn("`%s' is write-protected, mounting read-only", path);
      break;
  }

  struct stat st {};
  // From here on each failure path closes dev.fd itself, because an empty result leaves the caller
  // no descriptor to close.
  if (fstat(dev.fd, &st) != 0 ||
      !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISREG(st.st_mode))) {
    exfat_print("`%s' is neither a device, nor a regular file", path);
    close(dev.fd);
    return std::nullopt;
  }

  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
    struct hd_geometry geo {};
    if (ioctl(dev.fd, HDIO_GETGEO, &geo) != 0) {
      exfat_print("Error getting  geom (err: %s) for '%s'. ", strerror(errno), path);
      close(dev.fd);
      return std::nullopt;
    }
    dev.partition_start = geo.start;
    uint64_t bytes = 0;
    // A character device, or a block device that fails this query, keeps the initial dev.size and
    // still opens.
    if (S_ISBLK(st.st_mode) && ioctl(dev.fd, BLKGETSIZE64, &bytes) == 0) dev.size = bytes;
    if (lseek(dev.fd, 0, SEEK_SET) != 0) {
      exfat_print("failed to seek to the beginning of '%s'", path);
      close(dev.fd);
      return std::nullopt;
    }
  } else {
    off_t end = lseek(dev.fd, 0, SEEK_END);
    // An empty image (end is 0) is refused along with a failed seek (-1).
    if (end <= 0) {
      exfat_print("failed to get size of `%s'", path);
      close(dev.fd);
      return std::nullopt;
    }
    dev.size = uint64_t(end);
    if (lseek(dev.fd, 0, SEEK_SET) != 0) {
      exfat_print("failed to seek to the beginning of `%s'", path);
      close(dev.fd);
      return std::nullopt;
    }
    dev.partition_start = 0;  // an image file starts the volume at its first byte
  }
  return dev;
}

int exfat_device_close(ExfatDevice& dev) {
  int rc = 0;
  if (dev.fd >= 0 && close(dev.fd) != 0) rc = 1;
  // Cleared even when close fails, so a second call cannot close a reused descriptor number.
  dev.fd = -1;
  return rc;
}

int exfat_device_sync(ExfatDevice& dev) {
  return fsync(dev.fd) == 0 ? 0 : 1;
}

void exfat_device_read(const ExfatDevice& dev, void* buffer, size_t count, uint64_t offset) {
  // The range check comes before the cast, since a larger offset would not fit off_t. A short
  // read, such as one crossing the end of an image, counts as a failure.
  if (offset > uint64_t(INT64_MAX) ||
      pread(dev.fd, buffer, count, off_t(offset)) != ssize_t(count))
    exfat_log_bug("failed to read %zu bytes from file at %llu", count, (unsigned long long)offset);
}

void exfat_device_write(const ExfatDevice& dev, const void* buffer, size_t count,
                        uint64_t offset) {
  if (offset > uint64_t(INT64_MAX) ||
      pwrite(dev.fd, buffer, count, off_t(offset)) != ssize_t(count))
    exfat_log_bug("failed to write %zu bytes to file at %llu", count, (unsigned long long)offset);
}
