#include "file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace updater {

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Temporary names differ within the process by this count and between processes by the
// process id; a name that is taken all the same is skipped.
std::atomic<unsigned> next_temporary{0};
constexpr int kNameAttempts = 100;

// Swapping the two names puts the new file in place without the file system taking the move
// for the replacement of a file's data, which some file systems answer by writing the new
// file out at once. A file system without the swap gets a plain rename.
bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOENT;
}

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
  if (!written_.empty()) unlinkat(directory_ ? directory_.get() : AT_FDCWD, written_.c_str(), 0);
}

Result<FileReplacement, int> FileReplacement::create(const std::string& target) {
  struct stat old {};
  if (lstat(target.c_str(), &old) != 0) {
    if (errno != ENOENT) return errno;
    // Nothing to keep: the new file is written at target itself.
    base::unique_fd file(open(target.c_str(), kCreateFlags, 0666));
    if (!file) return errno;
    return FileReplacement({}, {}, target, std::move(file));
  }
  if (S_ISDIR(old.st_mode)) return EISDIR;

  const std::size_t slash = target.rfind('/');
  const std::string directory_path = slash == std::string::npos ? "."
                                     : slash == 0               ? "/"
                                                                : target.substr(0, slash);
  base::unique_fd directory(open(directory_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return errno;
  std::string temporary;
  base::unique_fd file;
  for (int attempt = 0; !file && attempt < kNameAttempts; ++attempt) {
    temporary = ".updater-" + std::to_string(getpid()) + "-" + std::to_string(next_temporary++);
    file.reset(openat(directory.get(), temporary.c_str(), kCreateFlags, 0666));
    if (!file && errno != EEXIST) return errno;
  }
  if (!file) return EEXIST;
  FileReplacement replacement(std::move(directory), target.substr(slash + 1), temporary,
                              std::move(file));

  if (S_ISREG(old.st_mode)) {
    struct stat fresh {};
    if (fstat(replacement.fd(), &fresh) != 0) return errno;
    if (fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) {
      // Only a privileged daemon may give the file another owner; else it stays the daemon's.
      [[maybe_unused]] const int given = fchown(replacement.fd(), old.st_uid, old.st_gid);
    }
    if (fchmod(replacement.fd(), old.st_mode & 0777) != 0) return errno;
  }
  return replacement;
}

Result<Done, int> FileReplacement::commit() {
  if (!file_.reset()) return errno;
  if (!directory_) {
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
