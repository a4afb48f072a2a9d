#include "file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "extended_attributes.h"

namespace updater {

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Temporary names, ".updater\<pid>-<n>", differ within the process by the count n and between
// processes by the process id; a name that is taken all the same is skipped. The backslash is
// what no archive entry's path may hold, so no file a package installs is named like one.
constexpr std::string_view kTemporaryPrefix = ".updater\\";
std::atomic<unsigned> next_temporary{0};
constexpr int kNameAttempts = 100;

std::string temporary_name() {
  return std::string(kTemporaryPrefix) + std::to_string(getpid()) + "-" +
         std::to_string(next_temporary++);
}

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  const auto number = [](std::string_view digits) {
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
  };
  const std::size_t dash = name.find('-');
  return dash != std::string_view::npos && number(name.substr(0, dash)) &&
         number(name.substr(dash + 1));
}

// Swapping the two names puts the new file in place without the file system taking the move
// for the replacement of a file's data, which some file systems answer by writing the new
// file out at once. A file system without the swap gets a plain rename.
bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOENT;
}

// What the new file takes over from the regular file it replaces.
int take_over(int directory, const std::string& name, const struct stat& old, int fresh_fd) {
  struct stat fresh {};
  if (fstat(fresh_fd, &fresh) != 0) return errno;
  if (fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) {
    // Only a privileged daemon may give the file another owner; else it stays the daemon's.
    [[maybe_unused]] const int given = fchown(fresh_fd, old.st_uid, old.st_gid);
  }
  // The attributes are read through the old file itself, opened without blocking; a file that
  // cannot be opened, or is no longer the one looked at, passes none on.
  const base::unique_fd old_fd(
      openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (old_fd && fstat(old_fd.get(), &opened) == 0 && opened.st_dev == old.st_dev &&
      opened.st_ino == old.st_ino) {
    carry_extended_attributes(old_fd.get(), fresh_fd);
  }
  // After the access ACL, whose mask these group bits then are, as on the old file.
  if (fchmod(fresh_fd, old.st_mode & 0777) != 0) return errno;
  return 0;
}

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};

}  // namespace

FileReplacement::FileReplacement(base::unique_fd directory, std::string name, std::string written,
                                 base::unique_fd file)
    : directory_(std::move(directory)),
      name_(std::move(name)),
      written_(std::move(written)),
      file_(std::move(file)) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : directory_(std::move(other.directory_)),
      name_(std::move(other.name_)),
      written_(std::exchange(other.written_, {})),
      file_(std::move(other.file_)) {}

FileReplacement::~FileReplacement() {
  file_.reset();
  if (!written_.empty()) unlinkat(directory_.get(), written_.c_str(), 0);
}

Result<FileReplacement, int> FileReplacement::create(int directory, const std::string& name) {
  base::unique_fd own_directory(fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!own_directory) return errno;
  struct stat old {};
  if (fstatat(directory, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
    // Nothing to keep: the new file is written at its path itself.
    base::unique_fd file(openat(directory, name.c_str(), kCreateFlags, 0666));
    if (!file) return errno;
    return FileReplacement(std::move(own_directory), name, name, std::move(file));
  }
  if (S_ISDIR(old.st_mode)) return EISDIR;

  std::string temporary;
  base::unique_fd file;
  for (int attempt = 0; !file && attempt < kNameAttempts; ++attempt) {
    temporary = temporary_name();
    file.reset(openat(directory, temporary.c_str(), kCreateFlags, 0666));
    if (!file && errno != EEXIST) return errno;
  }
  if (!file) return EEXIST;
  FileReplacement replacement(std::move(own_directory), name, temporary, std::move(file));
  if (S_ISREG(old.st_mode)) {
    if (const int error = take_over(directory, name, old, replacement.fd()); error != 0)
      return error;
  }
  return replacement;
}

std::vector<std::string> FileReplacement::remove_leftovers(int directory) {
  std::vector<std::string> removed;
  const int listing_fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return removed;
  const std::unique_ptr<DIR, DirectoryCloser> listing(fdopendir(listing_fd));
  if (!listing) {
    close(listing_fd);
    return removed;
  }
  while (const dirent* entry = readdir(listing.get())) {
    if (!is_temporary_name(entry->d_name)) continue;
    struct stat status {};
    if (fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
      continue;
    }
    if (unlinkat(directory, entry->d_name, 0) == 0) removed.emplace_back(entry->d_name);
  }
  return removed;
}

Result<Done, int> FileReplacement::commit() {
  if (!file_.reset()) return errno;
  if (written_ == name_) {
    written_.clear();
    return Done{};
  }
  const int directory = directory_.get();
  if (renameat2(directory, written_.c_str(), directory, name_.c_str(), RENAME_EXCHANGE) == 0) {
    // The new file is in place; the old one now has the temporary name.
    if (unlinkat(directory, written_.c_str(), 0) != 0) return errno;
    written_.clear();
    return Done{};
  }
  if (!exchange_unsupported(errno)) return errno;
  if (renameat(directory, written_.c_str(), directory, name_.c_str()) != 0) return errno;
  written_.clear();
  return Done{};
}

}  // namespace updater
