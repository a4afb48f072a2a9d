// The front end: command line, mount, FAT head entries, the passes, the bitmap comparison,
// the summary and the exit status.
#include "fsck.h"

#include <getopt.h>
#include <new>

FsckState fsck_state;
ExfatVolume fsck_volume;

namespace {

const char* const VERSION_FORMAT = "voltrim %u.%u.%u\n";

int usage(const char* program) {
  fflush(exfat_out);
  fprintf(exfat_err, "Usage: %s [-VRI] <device>\n", program);
  return 2;
}

// Runs a pass on the root; a root that the mount split runs in two threads.
int run_pass(ExfatVolume& vol, int (*pass)(FsckContext&), int pass_number) {
  FsckContext ctx{&vol, "", 0};
  if (exfat_first_child(vol.root, 1)) {
    vol.root->split = false;
    int rc = fsck_split_walk(ctx, "", pass_number);
    vol.root->split = true;
    return rc;
  }
  return pass(ctx);
}

// The two FAT entries before the first cluster, what they must hold and what is said.
struct FatHeadEntry {
  uint32_t index;
  uint32_t value;
  const char* error;
  const char* fixed;
};
const FatHeadEntry FAT_HEAD[] = {
    {0, 0xFFFFFFF8u, "Invalid value for first FAT entry(0x%X)",
     "Invalid value of first FAT entry repaired"},
    {1, 0xFFFFFFFFu, "Second FAT entry is not set to 0xFFFFFFFF(0x%X)",
     "Invalid value of second FAT entry repaired"},
};

void check_fat_head(ExfatVolume& vol) {
  for (const FatHeadEntry& entry : FAT_HEAD) {
    uint32_t value = exfat_fat_read(vol, entry.index);
    if (value == entry.value) continue;
    exfat_log_error(entry.error, value);
    if (exfat_options.repair) {
      exfat_fat_write(vol, entry.index, entry.value);
      exfat_log_fixed("%s", entry.fixed);
    }
  }
}

void free_maps() {
  fsck_state.owner_map.reset();
  fsck_state.owner_entries = 0;
  fsck_state.computed_bitmap.clear();
  fsck_state.computed_bitmap.shrink_to_fit();
}

int abort_check(ExfatVolume& vol, const FsckTimer& total, int status) {
  free_maps();
  fsck_timer_report("Total Checking time", total);
  exfat_volume_unmount(vol);
  exfat_print("Checking abort! %s\n",
              exfat_options.repair ? "Need to format!" : "Use '-R' to recovery it.");
  return status;
}

// The clusters of the allocation bitmap and the up-case table are in use wherever they lie.
void mark_metadata(ExfatVolume& vol) {
  for (const ExfatClusterRun& run : exfat_system_runs(vol))
    for (uint32_t k = 0; k < run.count; ++k) fsck_mark_cluster(vol, run.first + k);
}

// They belong to their structures: a chain that runs into them crosses another owner.
void claim_metadata(ExfatVolume& vol) {
  for (const ExfatClusterRun& run : exfat_system_runs(vol))
    for (uint32_t k = 0; k < run.count; ++k) fsck_state.owner_map[run.first + k] = run.first;
}

int check(ExfatVolume& vol, const char* device) {
  FsckTimer total;
  fsck_timer_start(total);
  int rc = exfat_volume_mount(vol, device, exfat_options.repair ? EXFAT_MODE_RW : EXFAT_MODE_RO);
  if (rc != 0) return rc == -EIO ? 3 : 1;

  fsck_report_memory();
  const uint64_t fat_bytes = uint64_t(vol.fat_length) * vol.sector_size;
  exfat_log_debug("exfat FAT size =%d bytes", int(fat_bytes));
  // one owner per cluster of the volume (the mount made sure the FAT covers them all)
  fsck_state.owner_entries = uint64_t(vol.cluster_count) + 2;
  fsck_state.owner_map = exfat_table<uint32_t>(fsck_state.owner_entries);
  fsck_state.computed_bitmap.assign(exfat_div_round_up(vol.cluster_count, 8) + 1, 0);
  if (!fsck_state.owner_map) {
    exfat_print("No memory. Checking stoped.\n");
    return abort_check(vol, total, 1);
  }
  claim_metadata(vol);

  FsckTimer step;
  exfat_print("Checking FAT...\n");
  fsck_timer_start(step);
  check_fat_head(vol);
  if (run_pass(vol, fsck_pass_fat, FSCK_PASS_FAT) != 0) return abort_check(vol, total, 3);

  fsck_state.root_fat_flag = false;
  fsck_report_memory();
  // only the first pass claims clusters: the nodes of the next pass take over the map's memory
  exfat_pieces_adopt(std::move(fsck_state.owner_map));
  fsck_state.owner_entries = 0;
  fsck_timer_report("Checking FAT", step);
  exfat_print("Checking directory structure...\n");
  fsck_timer_start(step);
  exfat_log_debug("root directory contiguous=%d",
                  (vol.root->flags & EXFAT_NODE_CONTIGUOUS) ? 1 : 0);
  exfat_node_unref(vol, vol.root);
  exfat_cache_reset(vol);
  exfat_node_ref(vol.root);
  if (exfat_read_dir_checked(vol, vol.root, false) != 0) {
    exfat_log_debug("recached failed.Checking stopped");
    return abort_check(vol, total, 3);
  }
  if (run_pass(vol, fsck_pass_dirs, FSCK_PASS_DIRS) != 0) return abort_check(vol, total, 3);
  fsck_report_memory();
  fsck_timer_report("Checking directory", step);

  exfat_print("Checking bitmap...\n");
  fsck_timer_start(step);
  fsck_state.computed_bitmap[0] = 0x07;
  mark_metadata(vol);
  if (run_pass(vol, fsck_pass_bitmap, FSCK_PASS_BITMAP) != 0) return abort_check(vol, total, 3);
  if (fsck_check_bitmap(vol) != 0) return abort_check(vol, total, 3);
  fsck_report_memory();
  fsck_timer_report("Checking bitmap", step);

  if (exfat_options.info) exfat_volume_info(vol, exfat_free_cluster_count(vol));
  free_maps();
  fsck_timer_report("Total Checking time", total);
  exfat_volume_unmount(vol);

  exfat_print("Totally %llu directories and %llu files.\n",
              (unsigned long long)fsck_state.dir_count.load(),
              (unsigned long long)fsck_state.file_count.load());
  exfat_print("Checking finished. ");
  int status;
  const int errors = exfat_errors;
  const int fixes = exfat_fixes;
  if (errors == 0 || exfat_options.repair) {
    if (fixes > 0) exfat_print("Found at lease %d errors, Fixed: %d.\n", errors, fixes);
    else exfat_print("File system is clean.");
    // a repair run that had to leave a finding as it was has not succeeded
    status = exfat_unfixed > 0 ? 3 : 0;
  } else {
    exfat_print("ERRORS FOUND: %d(at least).Use '-R' to recovery it\n", errors);
    status = 3;
  }
  exfat_print("\n");
  return status;
}

}  // namespace

void fsck_mark_cluster(ExfatVolume& vol, uint32_t cluster) {
  if (!exfat_cluster_valid(vol, cluster)) return;
  uint32_t bit = cluster - 2;
  fsck_mark_byte(bit / 8, uint8_t(1u << (bit % 8)));
}

void fsck_mark_byte(uint64_t byte, uint8_t mask) {
  if (byte >= fsck_state.computed_bitmap.size()) return;
  std::atomic_ref<uint8_t>(fsck_state.computed_bitmap[byte]).fetch_or(mask);
}

void fsck_state_free() {
  exfat_stopping = true;  // nothing is written back while the remains are freed
  exfat_volume_discard(fsck_volume);
  exfat_node_pool_clear();
  free_maps();
  exfat_split_count = 0;
  exfat_stopping = false;
}

void fsck_state_reset() {
  fsck_state_free();
  fsck_state.root_fat_flag = false;
  fsck_state.dir_count = 0;
  fsck_state.file_count = 0;
  exfat_errors = 0;
  exfat_fixes = 0;
  exfat_unfixed = 0;
  exfat_split_count = 0;
  exfat_options = ExfatOptions();
  exfat_stopping = false;
}

int voltrim_main(int argc, char** argv) {
  fsck_state_reset();
  exfat_print(VERSION_FORMAT, 1u, 1u, 7u);
  opterr = 0;
  optind = 0;  // a fresh scan of this command line
  int opt;
  while ((opt = getopt(argc, argv, "VRI")) != -1) {
    switch (opt) {
      case 'R':
        exfat_print("File system automatic recovered\n");
        exfat_options.repair = true;
        break;
      case 'V':
        exfat_print("QELV Version of exFAT FSCK\n");
        fflush(exfat_out);
        return 0;
      case 'I':
        exfat_options.info = true;
        break;
      default:
        return usage(argv[0]);
    }
  }
  if (argc - optind != 1) return usage(argv[0]);

  int status;
  try {
    status = check(fsck_volume, argv[optind]);
  } catch (const ExfatExit& e) {
    status = e.status;
  } catch (const std::bad_alloc&) {
    exfat_print("No memory. Checking stoped.\n");
    status = 1;
  }
  fflush(exfat_out);
  fsck_state_free();
  return status;
}
