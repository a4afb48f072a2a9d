// Step timers, size units and the volume information of "-I".
#include "exfat.h"

// Backs the informational output: elapsed time of a step, and a volume summary whose sizes all
// pass through one unit picker. The clock is monotonic, so a change of the system time between
// start and report cannot distort a duration.
void fsck_timer_start(FsckTimer& timer) { clock_gettime(CLOCK_MONOTONIC, &timer.start); }

void fsck_timer_report(const char* step, const FsckTimer& timer) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  long usecs = long((now.tv_sec - timer.start.tv_sec) * 1000000 +
                    (now.tv_nsec - timer.start.tv_nsec) / 1000);
  exfat_log_debug("%s tooks %ld usecs", step, usecs);
}

ExfatSize exfat_size_units(uint64_t bytes) {
  static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes == 0) return {0, units[0]};
  uint64_t divisor = 1;
  for (int i = 0; i < 7; ++i) {
    // Rounds to the nearest unit, then moves on while the value is a multiple of 1024 or above
    // 10239: 1536 stays 1536 bytes, 4096 becomes 4 KB, 20000 becomes 20 KB. EB is accepted
    // whatever the value.
    uint64_t value = bytes / divisor + ((bytes % divisor) * 2 >= divisor ? 1 : 0);
    if ((value % 1024 != 0 && value <= 10239) || i == 6) return {value, units[i]};
    divisor *= 1024;
  }
  return {bytes, units[0]};
}

void exfat_volume_info(const ExfatVolume& vol, uint32_t free_clusters) {
  const uint8_t* sb = vol.sb.data();
  auto line = [](const char* format, uint64_t bytes) {
    ExfatSize s = exfat_size_units(bytes);
    exfat_print(format, (unsigned long long)s.value, s.unit);
  };
  exfat_print("\n");
  exfat_print("File system version           %hhu.%hhu\n", sb[exfat_sb::VERSION_MAJOR],
              sb[exfat_sb::VERSION_MINOR]);
  uint64_t cluster = vol.cluster_size;
  line("Sector size          %10llu %s\n", vol.sector_size);
  line("Cluster size         %10llu %s\n", cluster);
  line("Volume size          %10llu %s\n",
       base::load_le64(sb + 72) << vol.sector_bits);  // VolumeLength
  line("Used space           %10llu %s\n", uint64_t(vol.cluster_count - free_clusters) * cluster);
  line("Available space      %10llu %s\n", uint64_t(free_clusters) * cluster);
  exfat_print("\n");
}
