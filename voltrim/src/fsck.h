// The checker: process-wide check state, the three passes, the bitmap comparison and the
// front end.
#pragma once

#include "exfat.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

struct FsckState {
  // ClusterOwnerMap, by cluster number; fresh zero pages, so nothing is written before the
  // passes claim clusters (atomically)
  ExfatTable<uint32_t> owner_map;
  uint64_t owner_entries = 0;
  std::vector<uint8_t> computed_bitmap;                 // ComputedBitmap, bit k = cluster k + 2
  std::atomic<bool> root_fat_flag{false};
  std::atomic<uint64_t> dir_count{0};
  std::atomic<uint64_t> file_count{0};
};
extern FsckState fsck_state;
extern ExfatVolume fsck_volume;

enum FsckPass { FSCK_PASS_FAT = 1, FSCK_PASS_DIRS = 2, FSCK_PASS_BITMAP = 3 };

struct FsckContext {
  ExfatVolume* vol;
  std::string path;  // "" is the root
  int branch = 0;
  int depth = 0;     // directories between the root and this one
};

// Deeper trees are not walked: the check stops before its recursion could exhaust the stack.
constexpr int FSCK_MAX_DEPTH = 1024;

int fsck_pass_fat(FsckContext& ctx);
int fsck_pass_dirs(FsckContext& ctx);
int fsck_pass_bitmap(FsckContext& ctx);
int fsck_check_chain(ExfatVolume& vol, ExfatNode* node);
uint32_t fsck_claim_chain(ExfatVolume& vol, ExfatNode* node);
int fsck_check_crosslinks(ExfatVolume& vol, ExfatNode* node);
int fsck_split_walk(FsckContext& ctx, const std::string& path, int pass);
void fsck_report_memory();

// Marks a cluster in use in the computed bitmap.
void fsck_mark_cluster(ExfatVolume& vol, uint32_t cluster);
// Marks the bits of a mask in one byte of the computed bitmap (bit k is cluster 8 * byte + k + 2).
void fsck_mark_byte(uint64_t byte, uint8_t mask);

// Compares the computed bitmap with the on-disk one and, with "-R", recovers ownerless
// clusters under "/LOST.DIR/". Returns 0, or the exit status of an abort.
int fsck_check_bitmap(ExfatVolume& vol);

// Frees what a run left behind, without writing anything; the counters stay for the caller.
void fsck_state_free();
// Clears every piece of process-wide state, counters and options included.
void fsck_state_reset();

// The program: command line, check and summary. Returns the exit status.
int voltrim_main(int argc, char** argv);
