// The NV images: the image file format with its checksummed header, reading and writing the
// two flash copies, and the in-memory images with their working, committed and writing
// buffers and dirty-sector bitmaps.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t NV_IMAGE_MAGIC = 0x4E56;
constexpr uint32_t NV_IMAGE_VERSION = 101;
constexpr size_t NV_HEADER_SIZE = 512;
constexpr int NV_RAM_SLOTS = 15;
constexpr int NV_BITMAP_WORDS = 256;
constexpr unsigned long NV_UBI_VOLUME_UPDATE = 0x40084F00;

struct NvImageHeader {
  uint32_t magic;
  uint32_t length;
  uint32_t checksum;
  uint32_t version;
};

struct NvRamImage {
  uint32_t id;
  uint32_t sectors;
  std::vector<uint8_t> working;
  uint32_t working_bitmap[NV_BITMAP_WORDS];
  std::vector<uint8_t> committed;
  uint32_t committed_bitmap[NV_BITMAP_WORDS];
  std::vector<uint8_t> writing;
  uint32_t writing_bitmap[NV_BITMAP_WORDS];
  uint32_t write_id;
};

extern NvRamImage g_nv_images[NV_RAM_SLOTS];
extern int g_nv_image_count;

// Pause between two reads of fixnv when neither copy could be read.
extern unsigned g_nv_fixnv_retry_ms;
// Every whole write to a flash copy goes through this function (a seam for fault tests):
// true when all length bytes were written.
extern bool (*g_nv_flash_write)(int fd, const void* data, size_t length);

uint16_t nv_checksum(const uint8_t* data, size_t length);
// The 512-byte header of an image file.
void nv_encode_header(const NvImageHeader& header, uint8_t out[NV_HEADER_SIZE]);
NvImageHeader nv_decode_header(const uint8_t in[NV_HEADER_SIZE]);

int ramDisk_Read(uint32_t id, uint8_t* buffer, uint32_t size);
int nv_write_image(uint32_t id, const uint8_t* data, uint32_t length);

void nv_init_ram_images();
int nv_find_image(uint32_t id);
void nv_mark_dirty(int slot, uint32_t first, uint32_t count);
void nv_copy_data(int slot, uint32_t offset, uint32_t length, const uint8_t* source);
int nv_commit(int slot);
void nv_rollback(int slot);
void nv_snapshot(int slot);
int nv_flush_all();
