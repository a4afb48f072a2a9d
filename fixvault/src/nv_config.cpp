/*
 * Reads the daemon's settings from system properties and turns them into the partition table.
 * nv_read_config has to succeed first: it fills g_nv_config, starting with the modem type because
 * later property names are built from it. nv_init_partition_table then copies the paths and sizes
 * into g_nv_partitions, which nv_find_partition searches.
 */
#include "nv_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "nv_log.h"
#include "platform/properties.h"

NvConfig g_nv_config;
NvPartitionEntry g_nv_partitions[NV_PARTITION_ROWS];

namespace {

// Joins up to three texts into out; false when they do not fit.
bool nv_join(char* out, size_t size, std::string_view a, std::string_view b,
             std::string_view c = {}) {
  const std::string text = std::string(a).append(b).append(c);
  // Equal length is refused too, since the ending zero needs a byte: 10 characters need a buffer
  // of 11. On failure out keeps its old content.
  if (text.size() >= size) return false;
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// A configured image size must be whole sectors that the dirty bitmaps can describe.
bool nv_size_fits(uint32_t size) {
  // For example 0x400000 bytes are 8192 sectors of 512, while 0x400100 is refused for its
  // remainder of 256.
  return size % NV_SECTOR_SIZE == 0 && size / NV_SECTOR_SIZE <= NV_MAX_SECTORS;
}

// Returns 0 when the property is missing or its size does not fit. The texts are passed in because
// each setting logs its own wording.
int nv_read_size(const char* suffix, const char* missing_text, const char* found_format,
                 const char* size_format, const char* bad_format, uint32_t* size) {
  char name[PROPERTY_KEY_MAX + 16];
  char value[PROPERTY_VALUE_MAX];
  nv_join(name, sizeof name, g_nv_config.ro_prefix, suffix);
  property_get(name, value, "");
  if (value[0] == '\0') {
    nv_log(missing_text, "");
    return 0;
  }
  nv_log(found_format, "", name, value);
  *size = static_cast<uint32_t>(strtoul(value, nullptr, 16));
  nv_log(size_format, "", *size);
  if (!nv_size_fits(*size)) {
    nv_log(bad_format, "", *size);
    return 0;
  }
  return 1;
}

// The parts are joined without separators, so the properties must bring their own slashes. Only
// the first name is measured here; both callers pass two names of equal length, and nv_join checks
// each result again.
int nv_build_paths(const char* first, const char* second, const char* too_long_text, char* origin,
                   char* backup) {
  const size_t base = strlen(g_nv_config.partition_path) + strlen(g_nv_config.nv_path);
  if (base + strlen(first) > NV_PATH_MAX - 1) {
    nv_log(too_long_text, "");
    return 0;
  }
  return nv_join(origin, NV_PATH_MAX, g_nv_config.partition_path, g_nv_config.nv_path, first) &&
         nv_join(backup, NV_PATH_MAX, g_nv_config.partition_path, g_nv_config.nv_path, second);
}

}  // namespace

int nv_read_config() {
  NvConfig& c = g_nv_config;
  // Clears what an earlier call left, so a field not reached before a failure is empty or zero.
  memset(&c, 0, sizeof c);

  property_get("ro.radio.modemtype", c.modem_type, "");
  nv_log("%s: modem_type %s\n", "", c.modem_type);
  if (c.modem_type[0] == '\0') {
    nv_log("%s: invalid modem_type\n", "");
    return 0;
  }

  const size_t type_length = strlen(c.modem_type);
  // Ten characters of type give a prefix of 19, and the 17 allowed below give 31. With a longer
  // type the prefix stays empty from the memset.
  if (type_length <= 10) nv_join(c.ro_prefix, sizeof c.ro_prefix, "ro.modem.", c.modem_type);
  if (type_length <= 17) {
    nv_join(c.persist_prefix, sizeof c.persist_prefix, "persist.modem.", c.modem_type);
  }
  nv_log("%s: ro_prop %s\n", "", c.ro_prefix);
  nv_log("%s: persist_prop %s\n", "", c.persist_prefix);

  char name[PROPERTY_KEY_MAX + 16];
  // For modem type "w" this asks for ro.modem.w.nv.
  nv_join(name, sizeof name, c.ro_prefix, ".nv");
  nv_log("%s: channel_char %s\n", "", name);
  property_get(name, c.channel_path, "");
  if (c.channel_path[0] == '\0') {
    nv_log("%s: invalid channel_path \n", "");
    return 0;
  }
  nv_log("%s: channel_path %s \n", "", c.channel_path);

  if (!nv_read_size(".fixnv_size", "%s: invalid ro.modem.w.fixnv_size\n",
                    "%s: fixnv_property is %s fixnv %s\n", "%s: fixnv_size %x\n",
                    "%s: fixnv_size %x is not a whole number of sectors up to 4MB\n",
                    &c.fixnv_size)) {
    return 0;
  }
  if (!nv_read_size(".runnv_size", "%s: ro.modem.w.runnv_size\n",
                    "%s: runnv_property is %s runnv %s\n", "%s: runnv_size %x\n",
                    "%s: runnv_size %x is not a whole number of sectors up to 4MB\n",
                    &c.runnv_size)) {
    return 0;
  }

  // May be empty, unlike the channel and nv paths: the image paths then begin with nv_path.
  property_get("ro.product.partitionpath", c.partition_path, "");
  nv_log("%s: partition_path %s\n", "", c.partition_path);

  // The one name built on the persist prefix, such as persist.modem.w.nvp.
  nv_join(name, sizeof name, c.persist_prefix, ".nvp");
  property_get(name, c.nv_path, "");
  if (c.nv_path[0] == '\0') {
    nv_log("%s: invalid ro.modem.w.nvp  \n", "");
    return 0;
  }
  nv_log("%s: path_char %s nvp %s\n", "", name, c.nv_path);

  if (!nv_build_paths("fixnv1", "fixnv2", "%s: fixnv path too long! check it \n", c.fixnv_origin,
                      c.fixnv_backup)) {
    return 0;
  }
  nv_log("%s: fixnv_ori_path %s fixnv_bak_path %s\n", "", c.fixnv_origin, c.fixnv_backup);
  if (!nv_build_paths("runtimenv1", "runtimenv2", "%s: runnv path too long! check it \n",
                      c.runnv_origin, c.runnv_backup)) {
    return 0;
  }
  nv_log("%s: runnv_ori_path %s runnv_bak_path %s\n", "", c.runnv_origin, c.runnv_backup);
  return 1;
}

namespace {

// Copies NV_PATH_MAX bytes whatever the text length, so origin and backup must point to full
// buffers of that size, as the fields of g_nv_config do.
void nv_fill_row(NvPartitionEntry* row, uint32_t id, const char* origin, const char* backup,
                 uint32_t size, const char* log_format) {
  row->id = id;
  memcpy(row->origin, origin, NV_PATH_MAX);
  memcpy(row->backup, backup, NV_PATH_MAX);
  row->size = size;
  nv_log(log_format, "", row->id, row->origin, row->backup, row->size);
}

}  // namespace

NvPartitionEntry* nv_init_partition_table() {
  // Any row beyond the two filled below stays zero.
  memset(g_nv_partitions, 0, sizeof g_nv_partitions);
  const NvConfig& c = g_nv_config;
  nv_fill_row(&g_nv_partitions[0], NV_PART_FIXNV, c.fixnv_origin, c.fixnv_backup, c.fixnv_size,
              "%s: i = 0\t0x%x\t%32s\t%32s\t0x%8x\n");
  nv_fill_row(&g_nv_partitions[1], NV_PART_RUNTIMENV, c.runnv_origin, c.runnv_backup, c.runnv_size,
              "%s: i = 1 \t0x%x\t%32s\t%32s\t0x%8x\n");
  return g_nv_partitions;
}

// Returns the row index, or -1 for an unknown id. The search stops at the first row marked
// NV_PART_END, so that value itself is never found.
int nv_find_partition(uint32_t id) {
  for (int i = 0; i < NV_PARTITION_ROWS && g_nv_partitions[i].id != NV_PART_END; ++i) {
    if (g_nv_partitions[i].id == id) return i;
  }
  return -1;
}
