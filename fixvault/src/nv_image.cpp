/*
 * Keeps each NV image in RAM and mirrors it to two flash copies. Changes travel one way through
 * three buffers per image: requests alter the working buffer, a commit copies it to the committed
 * one, and a flush snapshots that into the writing buffer, which goes out as header plus data.
 * Dirty bitmaps move along with the data and tell the flush which images still have something to
 * write. The partition table must be filled before the images are loaded, and slot numbers mean
 * something only after that load.
 */
#include "nv_image.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/endian.h"
#include "base/file_io.h"
#include "base/retry_eintr.h"
#include "base/unique_fd.h"
#include "nv_config.h"
#include "nv_log.h"

NvRamImage g_nv_images[NV_RAM_SLOTS];
int g_nv_image_count = 0;
unsigned g_nv_fixnv_retry_ms = 500;
bool (*g_nv_flash_write)(int fd, const void* data, size_t length) = base::write_fully;

namespace {

// Reads up to length bytes; returns the count read (short only at end of file or on error).
size_t read_full(int fd, uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = base::retry_eintr([&] { return read(fd, buffer + done, length - done); });
    // Zero is end of file and a negative value an error other than EINTR; the caller sees both as
    // a count below length.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

enum class ReadResult { ok, open_failed, short_header, short_data, bad_checksum };

// open_result serves only the log lines: the descriptor is already closed again when the caller
// sees it.
struct ReadAttempt {
  ReadResult result;
  int open_result;
  size_t data_read;
  uint32_t length;
};

// Reads and verifies one copy. Only ok means that the buffer can be used; after short_data or
// bad_checksum it holds bytes of the rejected copy.
ReadAttempt read_copy(const NvPartitionEntry& row, bool length_from_header, const char* path,
                      uint8_t* buffer) {
  // Clears what a rejected first copy left behind and gives the space after a shorter image a
  // defined value: with row.size 0x20000 and a header length of 0x1000, bytes 0x1000 to 0x1FFFF
  // stay 0xFF.
  memset(buffer, 0xFF, row.size);
  const base::unique_fd file(open(path, O_RDONLY | O_CLOEXEC));
  const int fd = file.get();
  if (!file.valid()) return {ReadResult::open_failed, fd, 0, 0};
  uint8_t head[NV_HEADER_SIZE];
  if (read_full(fd, head, sizeof head) != sizeof head) return {ReadResult::short_header, fd, 0, 0};
  const NvImageHeader header = nv_decode_header(head);
  const uint32_t length = length_from_header ? header.length : row.size;
  // A header claiming more than the configured size fails like a short read.
  if (length > row.size) return {ReadResult::short_data, fd, 0, length};
  const size_t got = read_full(fd, buffer, length);
  if (got != length) return {ReadResult::short_data, fd, got, length};
  // The header field has 32 bits but the sum only 16, so just the low half is compared.
  if (nv_checksum(buffer, length) != (header.checksum & 0xFFFF)) {
    return {ReadResult::bad_checksum, fd, got, length};
  }
  return {ReadResult::ok, fd, got, length};
}

bool bitmap_any(const uint32_t* bitmap) {
  for (int i = 0; i < NV_BITMAP_WORDS; ++i) {
    if (bitmap[i] != 0) return true;
  }
  return false;
}

// Counts whole sectors only, so the four extra bytes at the end of each buffer stay out of copies
// and writes.
size_t image_bytes(const NvRamImage& image) {
  return static_cast<size_t>(image.sectors) * NV_SECTOR_SIZE;
}

}  // namespace

// Adds the data as little-endian 16-bit words, folds the carries back in and inverts: bytes 01 02
// give 0x0201 and so 0xFDFE. On big images the sum wraps at 32 bits, as 4 MB are 2097152 words,
// and those carries are lost. That is part of the format: a wider sum would give other checksums
// and could reject copies already on flash.
uint16_t nv_checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < length; i += 2) sum += base::load_le16(data + i);
  // An odd last byte counts as the low half of a word whose high half is zero.
  if (i < length) sum += data[i];
  // One fold can leave a new carry, so there are two: 0x1FFFF becomes 0x10000 and then 0x0001.
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void nv_encode_header(const NvImageHeader& header, uint8_t out[NV_HEADER_SIZE]) {
  memset(out, 0, NV_HEADER_SIZE);
  base::store_le32(out, header.magic);
  base::store_le32(out + 4, header.length);
  base::store_le32(out + 8, header.checksum);
  base::store_le32(out + 12, header.version);
}

NvImageHeader nv_decode_header(const uint8_t in[NV_HEADER_SIZE]) {
  return {base::load_le32(in), base::load_le32(in + 4), base::load_le32(in + 8),
          base::load_le32(in + 12)};
}

// The buffer must hold the row's configured size, because the size argument is not used. The two
// copies are tried in random order, the other one as fallback, so 0 means an unknown id or no good
// copy. In the latter case the caller must refill the buffer.
int ramDisk_Read(uint32_t id, uint8_t* buffer, uint32_t /*size*/) {
  nv_log("%s: ramDisk_Read enter\n", "");
  const int row_index = nv_find_partition(id);
  if (row_index < 0) return 0;
  const NvPartitionEntry& row = g_nv_partitions[row_index];
  // Only the first table row takes its length from the header; the others must fill their
  // configured size or end as short_data.
  const bool length_from_header = row_index == 0;
  const bool origin_first = (lrand48() & 1) != 0;
  const char* first = origin_first ? row.origin : row.backup;
  const char* second = origin_first ? row.backup : row.origin;

  ReadAttempt a = read_copy(row, length_from_header, first, buffer);
  switch (a.result) {
    case ReadResult::ok:
      nv_log("%s: partId%x:%s read success!\n", "", id, first);
      return 1;
    case ReadResult::open_failed:
      nv_log("%s: partId%x:%s open file failed!  fileHandle = %d\n", "", id, first, a.open_result);
      break;
    case ReadResult::short_header:
      nv_log("%s: partId%x:%s read first image head failed!\n", "", id, first);
      break;
    case ReadResult::bad_checksum:
      nv_log("%s: partId%x:%s ECC error!\n", "", id, first);
      nv_log("%s: partId%x:%s read error!\n", "", id, first);
      break;
    case ReadResult::short_data:
      nv_log("%s: partId%x:%s read error!\n", "", id, first);
      break;
  }

  a = read_copy(row, length_from_header, second, buffer);
  switch (a.result) {
    case ReadResult::ok:
      nv_log("%s: partId%x:%s read success!\n", "", id, second);
      return 1;
    case ReadResult::open_failed:
      nv_log("%s: partId%x:%s open file failed!  fileHandle = %d\n", "", id, second, a.open_result);
      return 0;
    case ReadResult::short_header:
      nv_log("%s: partId%x:%s read second image header failed! fileHandle = %d\n", "", id, second,
             a.open_result);
      return 0;
    case ReadResult::short_data:
      nv_log("%s: ret2 = 0x%x,size = 0x%x partId%x:%s read error !\n", "",
             static_cast<unsigned>(a.data_read), a.length, id, second);
      return 0;
    case ReadResult::bad_checksum:
      nv_log("%s: partId%x:%s ECC error!\n", "", id, second);
      return 0;
  }
  return 0;
}

namespace {

// not_opened means that nothing was written to this copy, failed that it was opened with
// truncation and may be incomplete. nv_write_image treats the two differently.
enum class CopyWrite { not_opened, failed, written };

// Writes one flash copy: header, data, then flush to the medium.
CopyWrite write_copy(const char* path, const uint8_t* header, const uint8_t* data, uint32_t length,
                     uint32_t id, const char* header_ok_text, const char* header_fail_text,
                     const char* data_fail_text) {
  // The copies hold the modem's calibration: only their owner may read or change them.
  const base::unique_fd file(open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const int fd = file.get();
  if (!file.valid()) return CopyWrite::not_opened;
  // The volume is told the full amount in advance, header included: 0x20000 bytes of data announce
  // 0x20200.
  uint64_t update_bytes = uint64_t{length} + NV_HEADER_SIZE;
  ioctl(fd, NV_UBI_VOLUME_UPDATE, &update_bytes);  // only meaningful on a UBI volume
  if (!g_nv_flash_write(fd, header, NV_HEADER_SIZE)) {
    nv_log(header_fail_text, "", id);
    return CopyWrite::failed;
  }
  nv_log(header_ok_text, "");
  if (!g_nv_flash_write(fd, data, length)) {
    nv_log(data_fail_text, "", id);
    return CopyWrite::failed;
  }
  // The data must be on the medium before this returns written, because the caller then truncates
  // the other copy.
  if (fsync(fd) != 0) {
    nv_log("%s: partId%x:%s sync failed errno %d\n", "", id, path, errno);
    return CopyWrite::failed;
  }
  return CopyWrite::written;
}

}  // namespace

// Finishes the backup, sync included, before it opens the origin, so an interruption damages at
// most the copy being written. Returns 1 when at least one copy was written and none broke off
// halfway, else 0, also for an unknown id.
int nv_write_image(uint32_t id, const uint8_t* data, uint32_t length) {
  const int row_index = nv_find_partition(id);
  if (row_index < 0) return 0;
  const NvPartitionEntry& row = g_nv_partitions[row_index];
  uint8_t header[NV_HEADER_SIZE];
  nv_encode_header({NV_IMAGE_MAGIC, length, nv_checksum(data, length), NV_IMAGE_VERSION}, header);

  const CopyWrite backup = write_copy(
      row.backup, header, data, length, id, "%s: write backup header",
      "%s: partId%x:bakup image header write fail!\n", "%s: partId%x:bakup image write fail!\n");
  if (backup == CopyWrite::failed) {
    // The backup is damaged now: leave the origin as it is, so that one copy stays good.
    nv_log("%s: partId%x:image write finished %d!\n", "", id, 0);
    return 0;
  }
  int result = 1;
  const CopyWrite origin = write_copy(
      row.origin, header, data, length, id, "%s: write origin header",
      "%s: partId%x:origin image header write fail!\n", "%s: partId%x:origin image write fail!\n");
  // A write reaches flash only when at least one copy holds it.
  if (origin == CopyWrite::not_opened) return backup == CopyWrite::written ? result : 0;
  // An origin that broke off counts as a failure even with a good backup, so the flush keeps the
  // image pending and writes both copies again.
  if (origin == CopyWrite::failed) result = 0;
  nv_log("%s: partId%x:image write finished %d!\n", "", id, result);
  return result;
}

// Loads each table row into the slot of the same index. It blocks for as long as fixnv has no good
// copy.
void nv_init_ram_images() {
  g_nv_image_count = 0;
  for (NvRamImage& image : g_nv_images) {
    image.sectors = 0;
    memset(image.working_bitmap, 0, sizeof image.working_bitmap);
    memset(image.committed_bitmap, 0, sizeof image.committed_bitmap);
    memset(image.writing_bitmap, 0, sizeof image.writing_bitmap);
  }
  // There is no increment here: row and slot advance together at the end of the body, so the
  // continue for fixnv repeats the same row.
  for (int row = 0; row < NV_PARTITION_ROWS && g_nv_partitions[row].id != NV_PART_END;) {
    const NvPartitionEntry& entry = g_nv_partitions[row];
    NvRamImage& image = g_nv_images[g_nv_image_count];
    image.id = entry.id;
    image.write_id = entry.id;
    image.sectors = entry.size / NV_SECTOR_SIZE;
    image.working.assign(size_t{entry.size} + 4, 0);
    image.committed.assign(size_t{entry.size} + 4, 0);
    image.writing.assign(size_t{entry.size} + 4, 0);
    const int read = ramDisk_Read(entry.id, image.working.data(), entry.size);
    if (!read && entry.id == NV_PART_FIXNV) {
      // The modem cannot run without fixnv: read it again until a copy is good.
      if (g_nv_fixnv_retry_ms > 0) usleep(g_nv_fixnv_retry_ms * 1000);
      continue;
    }
    if (!read) {
      // Neither copy is good: start from an empty image rather than from a damaged copy.
      memset(image.working.data(), 0xFF, entry.size);
      nv_log("%s: partId%x: no good copy, starting from an empty image\n", "", entry.id);
    }
    // All three buffers start equal and the bitmaps clear, so nothing goes to flash before a
    // commit.
    image.committed = image.working;
    image.writing = image.working;
    ++g_nv_image_count;
    ++row;
  }
}

int nv_find_image(uint32_t id) {
  for (int i = 0; i < g_nv_image_count; ++i) {
    if (g_nv_images[i].id == id) return i;
  }
  return -1;
}

// Sets one bit per sector: sector 40 is bit 8 of word 1. The 64-bit sum keeps first + count from
// wrapping, and 8192 sectors are exactly what the 256 words hold.
void nv_mark_dirty(int slot, uint32_t first, uint32_t count) {
  uint32_t* bitmap = g_nv_images[slot].working_bitmap;
  for (uint64_t k = first; k < uint64_t{first} + count && k < NV_MAX_SECTORS; ++k) {
    bitmap[k / 32] |= 1u << (k % 32);
  }
}

// Offset and length are in bytes. A range past the last sector is dropped whole, with no sign to
// the caller. The bitmap is not touched here, so the sectors need nv_mark_dirty as well to count
// as a change.
void nv_copy_data(int slot, uint32_t offset, uint32_t length, const uint8_t* source) {
  NvRamImage& image = g_nv_images[slot];
  if (uint64_t{offset} + length > image_bytes(image)) return;
  memcpy(image.working.data() + offset, source, length);
}

// A request that marked nothing also yields 1 if nothing older is pending: the flush skips its
// image and no writing bit is set.
int nv_commit(int slot) {
  NvRamImage& image = g_nv_images[slot];
  memcpy(image.committed.data(), image.working.data(), image_bytes(image));
  for (int i = 0; i < NV_BITMAP_WORDS; ++i) image.committed_bitmap[i] |= image.working_bitmap[i];
  nv_flush_all();
  // The request succeeded when its own image is on flash, whatever became of other images
  // whose earlier changes are still pending.
  return bitmap_any(image.writing_bitmap) ? 0 : 1;
}

// Drops what the working buffer gathered since the last commit. A commit whose flash write failed
// is not undone: its data stay in the committed buffer and its bits in writing_bitmap.
void nv_rollback(int slot) {
  NvRamImage& image = g_nv_images[slot];
  memcpy(image.working.data(), image.committed.data(), image_bytes(image));
  memcpy(image.working_bitmap, image.committed_bitmap, sizeof image.working_bitmap);
}

// The bits are merged rather than copied, because sectors of a failed write must stay set beside
// the new ones.
void nv_snapshot(int slot) {
  NvRamImage& image = g_nv_images[slot];
  memcpy(image.writing.data(), image.committed.data(), image_bytes(image));
  for (int i = 0; i < NV_BITMAP_WORDS; ++i) image.writing_bitmap[i] |= image.committed_bitmap[i];
  memset(image.committed_bitmap, 0, sizeof image.committed_bitmap);
}

// Goes on after a failure, so one bad partition does not hold up the others.
int nv_flush_all() {
  int all_written = 1;
  for (int slot = 0; slot < g_nv_image_count; ++slot) {
    NvRamImage& image = g_nv_images[slot];
    // Changes that an earlier flush could not write are still pending and go out again.
    if (!bitmap_any(image.committed_bitmap) && !bitmap_any(image.writing_bitmap)) continue;
    nv_snapshot(slot);
    // The bitmap only decides whether to write; the image goes out whole, since its checksum
    // covers all of it.
    if (nv_write_image(image.write_id, image.writing.data(),
                       static_cast<uint32_t>(image_bytes(image)))) {
      memset(image.writing_bitmap, 0, sizeof image.writing_bitmap);
    } else {
      all_written = 0;
    }
  }
  return all_written;
}
