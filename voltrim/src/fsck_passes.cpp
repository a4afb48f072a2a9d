// The three walks over the directory tree, and the split of a walk into two threads.
#include "fsck.h"

#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

// A value of -1 means that neither thread ended the run; fsck_split_walk puts it back to -1 when
// it collects a status.
std::atomic<int> pending_exit{-1};  // status of a run ended inside a split thread

using PassFunction = int (*)(FsckContext&);

// Any number other than the first two cases selects the bitmap pass, so a new pass needs its own
// case here.
PassFunction pass_function(int pass) {
  switch (pass) {
    case FSCK_PASS_FAT: return fsck_pass_fat;
    case FSCK_PASS_DIRS: return fsck_pass_dirs;
    default: return fsck_pass_bitmap;
  }
}

// Holds a node reference for one scope.
struct NodeRef {
  ExfatVolume& vol;
  ExfatNode* node;
  ~NodeRef() {
    // While exfat_stopping is set nothing is released one by one; fsck_state_free sets it and
    // discards the whole volume instead.
    if (node && !exfat_stopping) exfat_node_unref(vol, node);
  }
};

// The passes declare this after their NodeRef, so it is destroyed first: the directory is closed
// while its node is still referenced.
struct DirWalk {
  ExfatVolume& vol;
  ExfatDirHandle handle;
  ~DirWalk() {
    if (handle.dir && !exfat_stopping) exfat_dir_close(vol, handle);
  }
};

// The root's path is empty, so its child "a" becomes "/a" and that directory's child "b" becomes
// "/a/b".
std::string child_path(const std::string& path, ExfatNode* child) {
  return path + "/" + exfat_node_name(child);
}

// The steps every pass takes at a directory before its children. Returns 1 to go on with the
// children, otherwise the pass's result in *rc.
enum LookupStyle { LOOKUP_PRINTS, LOOKUP_BUGS };
// The root has depth 0 and a directory at exactly FSCK_MAX_DEPTH is still walked. Each pass asks
// before the lookup, which bounds the recursion.
bool too_deep(const FsckContext& ctx) {
  if (ctx.depth <= FSCK_MAX_DEPTH) return false;
  exfat_log_error("directory `%s' is nested too deeply", ctx.path.c_str());
  ++exfat_unfixed;
  return true;
}

// On true the caller holds a reference to the node and has to drop it; on false *out is left as it
// was. With LOOKUP_BUGS the caller counts on exfat_log_bug to end the run.
bool find_directory(FsckContext& ctx, ExfatNode** out, LookupStyle style) {
  ExfatNode* node = nullptr;
  if (exfat_path_lookup(*ctx.vol, &node, ctx.path.c_str(), ctx.branch) != 0) {
    if (style == LOOKUP_BUGS) exfat_log_bug("directory `%s' is not found", ctx.path.c_str());
    exfat_print("directory `%s' is not found\n", ctx.path.c_str());
    return false;
  }
  if (!exfat_is_dir(node)) {
    if (style == LOOKUP_BUGS)
      exfat_log_bug("`%s' is not a directory (0x%x)", ctx.path.c_str(), node->flags);
    exfat_print("`%s' is not a directory (0x%x)\n", ctx.path.c_str(), node->flags);
    // The lookup succeeded and took a reference, but the caller gets no node to release, so it is
    // dropped here.
    exfat_node_unref(*ctx.vol, node);
    return false;
  }
  *out = node;
  return true;
}

// A split directory: both threads run the pass on it, each over one of its child lists.
int walk_split(FsckContext& ctx, ExfatNode* dir, int pass) {
  // Both threads open this same directory again through the pass. With the flag still set each of
  // them would split once more instead of walking the children. It is set again afterwards for the
  // next pass.
  dir->split = false;
  int rc = fsck_split_walk(ctx, ctx.path, pass);
  dir->split = true;
  // The result is never 1, which the passes would take as the order to walk the children
  // themselves.
  return rc == 0 ? 0 : -1;
}

// Opens a directory for the walk of its children. Returns 1 when they are to be walked here,
// otherwise the pass's result (a skipped directory, a failed open, the split's result).
int open_directory(FsckContext& ctx, ExfatNode* dir, DirWalk& walk, int pass, bool fill,
                   const char* open_failure) {
  if (!exfat_cluster_valid(*ctx.vol, dir->start_cluster)) {
    exfat_log_debug("directory start cluster is zero or invalid, skip it");
    // Zero makes the pass treat the directory as done, so its siblings are still checked.
    return 0;
  }
  if (exfat_dir_open(*ctx.vol, dir, walk.handle, fill) != 0) {
    exfat_print(open_failure, ctx.path.c_str());
    return -EBUSY;
  }
  // The handle stays open during the split; the DirWalk of the caller closes it after both threads
  // have been joined.
  if (dir->split) return walk_split(ctx, dir, pass);
  return 1;
}

// The path comes ready made from the caller, so the message does not need the child's name after
// the node was deleted.
bool deletion(ExfatVolume& vol, ExfatNode* child, const std::string& path, const char* fixed) {
  if (exfat_node_delete(vol, child) != 0) return false;
  exfat_log_fixed(fixed, path.c_str());
  return true;
}

// Bits of the computed bitmap gathered a byte at a time: clusters of a file mostly lie side by
// side, and each byte costs one atomic change.
class Marks {
 public:
  void add(uint32_t cluster) {
    // Clusters are numbered from 2. Cluster 11 gives bit 9, which is byte 1 with mask 0x02.
    const uint64_t bit = cluster - 2;
    // Clusters 8, 9 and 10 are bits 6, 7 and 8: the third one moves on to byte 1, so 0xC0 is
    // written to byte 0 first.
    if (mask_ != 0 && bit / 8 != byte_) flush();
    byte_ = bit / 8;
    mask_ |= uint8_t(1u << (bit % 8));
  }
  void flush() {
    // The byte is changed by an atomic OR, so two threads may mark different clusters of the same
    // byte without losing a bit.
    if (mask_ != 0) fsck_mark_byte(byte_, mask_);
    mask_ = 0;
  }

 private:
  uint64_t byte_ = 0;
  uint8_t mask_ = 0;
};

void mark_chain(ExfatVolume& vol, const ExfatNode* node) {
  Marks marks;
  if (node->flags & EXFAT_NODE_CONTIGUOUS) {
    // A contiguous node has its clusters side by side, so they follow from its size and the FAT is
    // not read.
    uint64_t count = exfat_clusters_of(vol, node->size);
    for (uint64_t k = 0; k < count; ++k) {
      // The sum is formed in 64 bits, so a start cluster near the top of the 32-bit range does not
      // wrap round to a low number.
      uint64_t c = uint64_t(node->start_cluster) + k;
      if (!exfat_cluster_valid(vol, c)) break;
      marks.add(uint32_t(c));
    }
  } else {
    uint32_t c = node->start_cluster;
    // The walk ends at the first value that is no valid cluster, such as the end mark. The step
    // limit ends a chain that loops, since a sound one cannot have more links than the volume has
    // clusters.
    for (uint32_t steps = 0; exfat_cluster_valid(vol, c) && steps < vol.cluster_count; ++steps) {
      marks.add(c);
      c = exfat_fat_read(vol, c);
    }
  }
  // The last byte is still only in marks; without this up to eight clusters would be missing from
  // the bitmap.
  marks.flush();
}

// The next pass reads every directory afresh, validating it: what this pass cached below a
// directory it has finished with goes at once, while it is still warm, and the nodes are used
// again for the next directory.
void forget_children(ExfatVolume& vol, ExfatNode* dir) {
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  exfat_node_release_tree(vol, dir);
}

// One job belongs to one thread. Both live on the stack of fsck_split_walk, which therefore must
// join the threads before it returns.
struct SplitJob {
  FsckContext ctx;
  int pass;
  int rc = 0;
};

void* split_job(void* arg) {
  auto* job = static_cast<SplitJob*>(arg);
  // An exception that leaves a thread's start function ends the process, so the status is carried
  // over in pending_exit instead.
  try {
    job->rc = pass_function(job->pass)(job->ctx);
  } catch (const ExfatExit& e) {
    int none = -1;
    // Only -1 is replaced: if both threads end the run, the status stored first stays.
    pending_exit.compare_exchange_strong(none, e.status);
    job->rc = -1;
  }
  return nullptr;
}

}  // namespace

int fsck_split_walk(FsckContext& ctx, const std::string& path, int pass) {
  // Both contexts name the same directory at the same depth and differ only in the branch, which
  // selects the child list.
  SplitJob jobs[2] = {{{ctx.vol, path, 0, ctx.depth}, pass}, {{ctx.vol, path, 1, ctx.depth}, pass}};
  exfat_log_debug("create multi-thread for current node");
  ++exfat_split_count;
  pthread_t threads[2];
  if (pthread_create(&threads[0], nullptr, split_job, &jobs[0]) != 0) {
    exfat_print("pthread1 create failed");
    --exfat_split_count;
    return -ENOMEM;
  }
  if (pthread_create(&threads[1], nullptr, split_job, &jobs[1]) != 0) {
    exfat_print("pthread2 create failed");
    // The first thread is already using jobs[0], so it has to finish before this frame goes away.
    pthread_join(threads[0], nullptr);
    --exfat_split_count;
    return -ENOMEM;
  }
  int join1 = pthread_join(threads[0], nullptr);
  int join2 = pthread_join(threads[1], nullptr);
  --exfat_split_count;
  // Taken only after both joins, then thrown again in the calling thread. If that is itself a
  // split thread, its split_job stores the status once more for the split above.
  int status = pending_exit.exchange(-1);
  if (status >= 0) throw ExfatExit{status};
  if (join1 != 0) {
    exfat_print("pthread1 join failed");
    return -ENOMEM;
  }
  if (join2 != 0) {
    exfat_print("pthread2 join failed");
    return -ENOMEM;
  }
  return (jobs[0].rc != 0 || jobs[1].rc != 0) ? -1 : 0;
}

int fsck_pass_fat(FsckContext& ctx) {
  ExfatVolume& vol = *ctx.vol;
  if (ctx.path.empty()) exfat_log_debug("pthread start root path");
  ExfatNode* dir = nullptr;
  if (too_deep(ctx)) return -EIO;
  if (!find_directory(ctx, &dir, LOOKUP_PRINTS)) return 0;
  NodeRef hold{vol, dir};
  // For a directory any result but 0 stops the pass, while fsck_pass_dirs answers a 1 for a file
  // by deleting it.
  if (fsck_check_chain(vol, dir) != 0) return -EIO;
  bool no = false;
  // the flag is taken first: when both threads of a split start at the root, one claims it
  if (dir == vol.root && fsck_state.root_fat_flag.compare_exchange_strong(no, true)) {
    exfat_log_debug("setting root fat map");
    fsck_claim_chain(vol, dir);
  }
  DirWalk walk{vol, {}};
  int opened =
      open_directory(ctx, dir, walk, FSCK_PASS_FAT, true, "failed to open directory '%s'\n");
  if (opened != 1) return opened;

  ExfatNode* child = exfat_dir_next(walk.handle, nullptr, ctx.branch);
  while (child) {
    // This keeps its own copy of the pointer, so the old child stays referenced while
    // exfat_dir_next steps on from it below.
    NodeRef child_hold{vol, child};
    if (exfat_stopping) return -1;
    fsck_check_crosslinks(vol, child);
    // Without the repair option a child with an error is passed over: it is neither deleted nor
    // descended into.
    if (child->error) {
      if (exfat_options.repair &&
          !deletion(vol, child, child_path(ctx.path, child), "delete entry '%s'"))
        return -EIO;
    } else if (exfat_is_dir(child) && !(child->flags & EXFAT_NODE_ERASED)) {
      FsckContext sub{&vol, child_path(ctx.path, child), ctx.branch, ctx.depth + 1};
      int rc = fsck_pass_fat(sub);
      if (rc != 0) return rc;
      forget_children(vol, child);
    }
    child = exfat_dir_next(walk.handle, child, ctx.branch);
  }
  return 0;
}

int fsck_pass_dirs(FsckContext& ctx) {
  ExfatVolume& vol = *ctx.vol;
  ExfatNode* dir = nullptr;
  if (too_deep(ctx)) return -EIO;
  // The result is not tested, because with LOOKUP_BUGS a failed lookup is expected not to return.
  find_directory(ctx, &dir, LOOKUP_BUGS);
  NodeRef hold{vol, dir};
  if (fsck_check_chain(vol, dir) != 0) {
    exfat_log_debug("Should not print here!");
    return -EIO;
  }
  DirWalk walk{vol, {}};
  int opened =
      open_directory(ctx, dir, walk, FSCK_PASS_DIRS, false, "Failed to open directory '%s'\n");
  if (opened != 1) return opened;

  ExfatNode* child = exfat_dir_next(walk.handle, nullptr, ctx.branch);
  while (child) {
    NodeRef child_hold{vol, child};
    if (exfat_stopping) return -1;
    if (child->error) {
      if (exfat_options.repair &&
          !deletion(vol, child, child_path(ctx.path, child), "delete entry '%s'"))
        return -EIO;
    } else if (exfat_is_dir(child)) {
      // Only children are counted, so the root is not part of the total that the summary prints.
      ++fsck_state.dir_count;
      FsckContext sub{&vol, child_path(ctx.path, child), ctx.branch, ctx.depth + 1};
      int rc = fsck_pass_dirs(sub);
      if (rc != 0) return rc;
    } else {
      ++fsck_state.file_count;
      if (fsck_check_chain(vol, child) == 1) {
        if (!deletion(vol, child, child_path(ctx.path, child), "errors of file '%s' repaired"))
          return -EIO;
        // The file was counted before its chain was checked, so a deleted one is taken off again.
        --fsck_state.file_count;
      }
    }
    child = exfat_dir_next(walk.handle, child, ctx.branch);
  }
  return 0;
}

int fsck_pass_bitmap(FsckContext& ctx) {
  ExfatVolume& vol = *ctx.vol;
  ExfatNode* dir = nullptr;
  if (too_deep(ctx)) return -EIO;
  if (!find_directory(ctx, &dir, LOOKUP_PRINTS)) return 0;
  NodeRef hold{vol, dir};
  if (fsck_check_chain(vol, dir) != 0) return -EIO;
  // The main program cleared the flag after the FAT pass. The root is nobody's child, so its chain
  // is marked here, by whichever thread sets the flag; other directories are marked by the loop of
  // their parent.
  if (dir == vol.root && !fsck_state.root_fat_flag) {
    bool no = false;
    if (fsck_state.root_fat_flag.compare_exchange_strong(no, true)) {
      exfat_log_debug("set bitmap of root directory");
      mark_chain(vol, dir);
    }
  }
  DirWalk walk{vol, {}};
  int opened =
      open_directory(ctx, dir, walk, FSCK_PASS_BITMAP, false, "failed to open directory '%s'\n");
  if (opened != 1) return opened;

  ExfatNode* child = exfat_dir_next(walk.handle, nullptr, ctx.branch);
  while (child) {
    NodeRef child_hold{vol, child};
    if (exfat_stopping) return -1;
    // A file with size 0 and start cluster 0 owns no cluster and has nothing to mark.
    if (exfat_is_dir(child) || child->size != 0 || child->start_cluster != 0)
      mark_chain(vol, child);
    if (exfat_is_dir(child)) {
      FsckContext sub{&vol, child_path(ctx.path, child), ctx.branch, ctx.depth + 1};
      int rc = fsck_pass_bitmap(sub);
      if (rc != 0) return rc;
    }
    child = exfat_dir_next(walk.handle, child, ctx.branch);
  }
  return 0;
}

void fsck_report_memory() {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", int(getpid()));
  FILE* f = fopen(path, "r");
  if (!f) {
    exfat_print("open /proc/%d/status failed!\n", int(getpid()));
    return;
  }
  char line[256];
  char name[128] = "";
  unsigned long rss = 0;
  // Lines with other labels are skipped; a label that never appears leaves the name empty or the
  // size 0.
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "Name:", 5) == 0) sscanf(line + 5, " %127s", name);
    else if (strncmp(line, "VmRSS:", 6) == 0) sscanf(line + 6, " %lu", &rss);
  }
  fclose(f);
  exfat_log_debug("Process name: %s, VmRss=%lu kB", name, rss);
}
