/*
 * Loads a firmware image into memory after finding where its data begins. read_image asks whether
 * the file is a combined one, looks up the entry for g_tq9_mode if so, and then skips an optional
 * header. The mode text must therefore be settled before an image is read. The steps open and
 * close the file separately and share no descriptor.
 */
#include "image.h"

#include "base/endian.h"
#include "base/retry_eintr.h"
#include "log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace skybridge {

namespace {

// An entry starts with a 4-byte tag, followed by the little-endian offset of its image.
constexpr size_t kEntrySize = 12;
constexpr off_t kFirstEntry = 12;
constexpr off_t kSecondEntry = 24;

// Reads up to count bytes at offset; returns the number read.
size_t read_at(int fd, off_t offset, uint8_t* buf, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = base::retry_eintr(
        [&] { return pread(fd, buf + done, count - done, offset + static_cast<off_t>(done)); });
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

int open_image(const FirmwareImage& image) {
  const int fd = open(image.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) loge("open file %s error = %d", image.path, errno);
  return fd;
}

}  // namespace

int Tq9_img_mode_judge(const FirmwareImage& image) {
  logd("SKYBRIDGE:%s entry", "Tq9_img_mode_judge");
  const int fd = open_image(image);
  if (fd < 0) return -1;
  // The extra zero byte ends the text for the log line below, which prints the 12 bytes as a
  // string.
  uint8_t head[kEntrySize + 1] = {};
  const size_t got = read_at(fd, 0, head, kEntrySize);
  close(fd);
  if (got != kEntrySize) return -1;
  loge("SKYBRIDGE: TQ9 image type:%s in the func %s:", reinterpret_cast<const char*>(head),
       "Tq9_img_mode_judge");
  return std::memcmp(head, "GPSM", 4) == 0 ? 0 : -1;
}

uint32_t Tq9_get_img_offset(const FirmwareImage& image) {
  logd("SKYBRIDGE:%s entry", "Tq9_get_img_offset");
  const char* wanted = nullptr;
  // Only the first 10 characters count, so a longer mode text with this beginning selects the same
  // entry.
  if (std::strncmp(g_tq9_mode, "gps_beidou", 10) == 0) {
    wanted = "KRBD";
  } else if (std::strncmp(g_tq9_mode, "gps_glnass", 10) == 0) {
    wanted = "KRGL";
  }
  const int fd = open_image(image);
  if (fd < 0) return 0;
  uint32_t offset = 0;
  for (const off_t at : {kFirstEntry, kSecondEntry}) {
    uint8_t entry[kEntrySize] = {};
    // Without a recognised mode, or with a truncated table, the offset stays 0 and reading starts
    // at the beginning of the file.
    if (wanted == nullptr || read_at(fd, at, entry, kEntrySize) != kEntrySize) break;
    if (std::memcmp(entry, wanted, 4) == 0) {
      loge("TQ9 image mode:%s in the func %s:", g_tq9_mode, "Tq9_get_img_offset");
      offset = base::load_le32(entry + 4);
      break;
    }
  }
  close(fd);
  return offset;
}

std::unique_ptr<uint8_t[]> read_image(uint32_t& size, const FirmwareImage& image) {
  off_t offset = 0;
  if (Tq9_img_mode_judge(image) == 0) offset = Tq9_get_img_offset(image);
  const int fd = open_image(image);
  if (fd < 0) return nullptr;
  uint8_t header[kImageHeaderSize] = {};
  // A short read leaves zeros in the header, so the magic does not match and nothing is skipped.
  read_at(fd, offset, header, sizeof(header));
  const uint32_t magic = base::load_le32(header);
  // The header sits in front of the image data, also inside a combined file: an entry offset of
  // 4096 with a header present gives data from 4608.
  if (magic == kImageHeaderMagic) offset += static_cast<off_t>(kImageHeaderSize);
  logd("nvbuf.magic  0x%x ", magic);
  // Zeroed, so that a file shorter than the record never sends stale memory to the chip.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[image.size + 4]());
  if (!buffer) {
    loge("no memory");
    close(fd);
    return nullptr;
  }
  read_at(fd, offset, buffer.get(), image.size);
  close(fd);
  size = image.size;
  return buffer;
}

}  // namespace skybridge
