// The daemon's configuration, read once from system properties, and the partition table of
// the two NV images with the paths of their two flash copies.
#pragma once

#include <cstdint>

constexpr int NV_PATH_MAX = 100;
constexpr int NV_PARTITION_ROWS = 16;
constexpr uint32_t NV_PART_END = 0;
constexpr uint32_t NV_PART_FIXNV = 1;
constexpr uint32_t NV_PART_RUNTIMENV = 2;
constexpr uint32_t NV_SECTOR_SIZE = 512;
constexpr uint32_t NV_MAX_SECTORS = 8192;

struct NvConfig {
  char modem_type[92];
  char ro_prefix[20];       // "ro.modem." + modem type
  char persist_prefix[32];  // "persist.modem." + modem type
  char channel_path[92];
  uint32_t fixnv_size;
  uint32_t runnv_size;
  char partition_path[92];
  char nv_path[92];
  char fixnv_origin[NV_PATH_MAX];
  char fixnv_backup[NV_PATH_MAX];
  char runnv_origin[NV_PATH_MAX];
  char runnv_backup[NV_PATH_MAX];
};

struct NvPartitionEntry {
  uint32_t id;
  char origin[NV_PATH_MAX];
  char backup[NV_PATH_MAX];
  uint32_t size;
};

extern NvConfig g_nv_config;
extern NvPartitionEntry g_nv_partitions[NV_PARTITION_ROWS];

// Fills g_nv_config from the properties; 1 when everything is configured, else 0.
int nv_read_config();
// Fills the partition table from the configuration.
NvPartitionEntry* nv_init_partition_table();
// The table row of a partition id, or -1.
int nv_find_partition(uint32_t id);
