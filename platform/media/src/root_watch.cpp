#include "root_watch.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/retry_eintr.h"
#include "base/unique_fd.h"

namespace platform::media {

namespace {

constexpr char kProperties[] = "properties";
constexpr char kPlatform[] = ".platform";
constexpr char kJournal[] = "media_codec";

// The root: the properties file written or replaced, the ".platform" folder made or removed.
constexpr uint32_t kRootEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                 IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// ".platform": the journal made, removed or replaced (its own lines are not changes).
constexpr uint32_t kPlatformEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::atomic<bool> forked{false};

struct Watch {
  std::mutex mutex;
  base::unique_fd fd;  // the inotify instance; none until the first look, or after a fork
  std::string root;    // what the watches cover
  int root_wd = -1, platform_wd = -1;
  uint64_t generation = 1;
  bool failed = false;  // no inotify here: every look is a change

  void drop_watches() {
    if (root_wd >= 0) inotify_rm_watch(fd.get(), root_wd);
    if (platform_wd >= 0) inotify_rm_watch(fd.get(), platform_wd);
    root_wd = platform_wd = -1;
  }

  // Both folders watched for `r`; false while one of them cannot be (yet). `fresh` tells that a
  // watch was made now, which covers only what happens from now on.
  bool watching(const std::string& r, bool* fresh) {
    if (forked.exchange(false)) {
      // The instance is shared with the parent, which would lose the events read here.
      fd.reset();
      root_wd = platform_wd = -1;
      failed = false;
    }
    if (!fd && !failed) {
      fd.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      failed = !fd;
      if (fd) {
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { forked = true; }); });
      }
    }
    if (!fd) return false;
    if (r != root) {
      drop_watches();
      root = r;
    }
    if (root_wd < 0) {
      root_wd = inotify_add_watch(fd.get(), root.c_str(), kRootEvents);
      *fresh = true;
    }
    if (root_wd >= 0 && platform_wd < 0) {
      platform_wd = inotify_add_watch(fd.get(), (root + "/" + kPlatform).c_str(), kPlatformEvents);
      *fresh = true;
    }
    return root_wd >= 0 && platform_wd >= 0;
  }

  // Reads what the watch holds; true when something the codec keeps changed (a watch that
  // ended, or events lost, count as changes). Other files in the root (the log) bring events
  // too: a look reads at most 16 bufferfuls, and one that stops there counts as a change, so
  // that a writer that never stops cannot keep a codec call reading.
  bool drain() {
    bool changed = false;
    alignas(inotify_event) char events[4096];
    for (int reads = 0;; ++reads) {
      if (reads == 16) return true;
      const ssize_t got = base::retry_eintr([&] { return read(fd.get(), events, sizeof(events)); });
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        inotify_event event;
        std::memcpy(&event, events + at, sizeof(event));
        const char* name = events + at + sizeof(event);
        at += static_cast<ssize_t>(sizeof(event) + event.len);
        if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          // The folder is gone or elsewhere: watch again from the path at the next look. A root
          // renamed away takes its ".platform" folder along, which hears nothing of it: that
          // watch is made again from the path too.
          if (event.wd == root_wd) {
            root_wd = -1;
            if (platform_wd >= 0) inotify_rm_watch(fd.get(), platform_wd);
            platform_wd = -1;
          }
          if (event.wd == platform_wd) platform_wd = -1;
          changed = true;
        } else if (event.mask & IN_Q_OVERFLOW) {
          changed = true;
        } else if (event.len > 0) {
          const char* watched = event.wd == root_wd ? kProperties : kJournal;
          if (std::strcmp(name, watched) == 0 ||
              (event.wd == root_wd && std::strcmp(name, kPlatform) == 0)) {
            changed = true;
          }
        }
      }
    }
    return changed;
  }
};

}  // namespace

uint64_t root_generation(const std::string& root) {
  static Watch watch;
  std::lock_guard lock(watch.mutex);
  bool fresh = false;
  if (root.empty() || !watch.watching(root, &fresh)) return ++watch.generation;
  if (watch.drain() || fresh) ++watch.generation;
  return watch.generation;
}

}  // namespace platform::media
