#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <mutex>
#include <string>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "platform/handset_root.h"
#include "platform/properties.h"
#include "root_watch.h"

namespace platform::media {

namespace {

constexpr char kFaultProperty[] = "host.media.fail";

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The properties file as last seen holding no fault plan (or missing): while the root's watch
// has seen nothing happen to it, or it stays the same file (properties are replaced whole, so a
// change brings a new inode or time), codec calls skip reading it again.
struct QuietFile {
  std::string path;
  ino_t inode = 0;
  timespec modified{};
  off_t size = -1;
  uint64_t generation = 0;  // of the root's watch when it was last seen

  bool same(const std::string& p, const struct stat& st) const {
    return path == p && inode == st.st_ino && size == st.st_size &&
           modified.tv_sec == st.st_mtim.tv_sec && modified.tv_nsec == st.st_mtim.tv_nsec;
  }
};

// The journal file, kept open from one line to the next while it is the file at its path
// (the handset root may change, or the file be removed, between lines).
struct JournalFile {
  std::mutex mutex;
  std::string path;
  base::unique_fd fd;
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t generation = 0;  // of the root's watch when it was last known to be the file

  bool current(const std::string& p, uint64_t now) {
    if (!fd || path != p) return false;
    if (generation == now) return true;
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || st.st_dev != device || st.st_ino != inode) return false;
    generation = now;
    return true;
  }
};

constexpr char kJournal[] = "media_codec";

// The line goes to the journal of `root`, as it stood at `now` of the root's watch.
void journal_at(std::string_view line, const std::string& root, uint64_t now) {
  if (root.empty()) {
    record_side_effect(kJournal, line);
    return;
  }
  static JournalFile file;
  const std::string path = root + "/.platform/" + kJournal;
  std::lock_guard lock(file.mutex);
  if (file.current(path, now)) {
    std::string text(line);
    text.push_back('\n');
    base::write_fully(file.fd.get(), text);
    return;
  }
  // New or gone: the line goes as every side effect's does (creating the folder and the file
  // when they are missing), then the file is kept open for the lines that follow.
  file.fd.reset();
  if (!record_side_effect(kJournal, line)) return;
  base::unique_fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) return;
  file.path = path;
  file.fd = std::move(fd);
  file.device = st.st_dev;
  file.inode = st.st_ino;
  file.generation = now;
}

// Looks the call up in the fault plan of `root`, as it stood at `now` of the root's watch.
bool take_fault_at(std::string_view call, android::status_t* status, const std::string& root,
                   uint64_t now) {
  static std::mutex mutex;  // one taker at a time, so an entry fails one call only
  static QuietFile quiet;
  std::lock_guard lock(mutex);
  const std::string file = root.empty() ? std::string("/properties") : root + "/properties";
  if (quiet.path == file && quiet.generation == now) return false;
  struct stat st {};
  // No properties file, no plan: nothing to read.
  if (stat(file.c_str(), &st) != 0) {
    quiet = QuietFile{file, 0, {}, -1, now};
    return false;
  }
  if (quiet.same(file, st)) {
    quiet.generation = now;
    return false;
  }
  char value[PROPERTY_VALUE_MAX];
  const std::string_view plan(value, property_get(kFaultProperty, value, ""));
  if (plan.empty()) {
    quiet = QuietFile{file, st.st_ino, st.st_mtim, st.st_size, now};
    return false;
  }
  std::string rest;
  bool found = false;
  size_t start = 0;
  while (start <= plan.size()) {
    size_t end = plan.find(',', start);
    if (end == std::string_view::npos) end = plan.size();
    const std::string_view entry = trim(plan.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    const size_t colon = entry.find(':');
    if (!found && trim(entry.substr(0, colon)) == call) {
      found = true;
      *status = android::INVALID_OPERATION;
      if (colon != std::string_view::npos) {
        const std::string_view number = trim(entry.substr(colon + 1));
        int parsed = 0;
        const auto [ptr, ec] =
            std::from_chars(number.data(), number.data() + number.size(), parsed);
        if (ec == std::errc() && ptr == number.data() + number.size()) *status = parsed;
      }
      continue;
    }
    if (!rest.empty()) rest.push_back(',');
    rest.append(entry);
  }
  if (found) property_set(kFaultProperty, rest.c_str());
  return found;
}

}  // namespace

void journal(std::string_view line) {
  const std::string root = handset_root();
  journal_at(line, root, root_generation(root));
}

bool take_fault(std::string_view call, android::status_t* status) {
  const std::string root = handset_root();
  return take_fault_at(call, status, root, root_generation(root));
}

bool journal_and_take_fault(std::string_view line, std::string_view call,
                            android::status_t* status) {
  const std::string root = handset_root();
  const uint64_t now = root_generation(root);
  journal_at(line, root, now);
  return take_fault_at(call, status, root, now);
}

}  // namespace platform::media
