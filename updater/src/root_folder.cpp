#include "root_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace updater {

namespace {

constexpr int kMaxLinks = 40;
// The folders one walk may hold open at once below those of the root: a walk goes no deeper.
constexpr std::size_t kMaxDepth = 256;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// Marks, among the components still to walk, where a link's text ends: no component is "/".
const std::string kLinkEnd = "/";

// The components of a path, in order; "a//b/" gives "a", "", "b", "".
std::deque<std::string> split(std::string_view path) {
  std::deque<std::string> components;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    components.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return components;
}

std::string joined(const std::vector<std::string>& components) {
  if (components.empty()) return "/";
  std::string path;
  for (const auto& component : components) path += "/" + component;
  return path;
}

// The text of the symbolic link name in folder; errno set when there is none.
std::optional<std::string> link_text(int folder, const std::string& name) {
  std::string text(PATH_MAX, '\0');
  const ssize_t length = readlinkat(folder, name.c_str(), text.data(), text.size());
  if (length < 0) return std::nullopt;
  if (static_cast<std::size_t>(length) == text.size()) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  text.resize(static_cast<std::size_t>(length));
  return text;
}

RootedPathError failure(int error) { return {false, error}; }

// The folders a walk came down through, from "/" to the one it stands in, and their names.
// The root's own folders are borrowed; those below are the walk's own.
class Trail {
 public:
  Trail(const std::vector<base::unique_fd>& folders, const std::vector<std::string>& names)
      : names_(names) {
    for (const auto& folder : folders) steps_.push_back({folder.get(), {}});
  }

  int folder() const { return steps_.back().fd; }
  // The path of the folder, as its components.
  const std::vector<std::string>& path() const { return names_; }

  void enter(base::unique_fd folder, std::string name) {
    steps_.push_back({folder.get(), std::move(folder)});
    names_.push_back(std::move(name));
    ++own_;
  }
  // Whether one more folder would be too deep to hold.
  bool full() const { return own_ >= kMaxDepth; }
  // Back to the folder before ("/" stays where it is).
  void leave() {
    if (names_.empty()) return;
    if (steps_.back().own) --own_;
    steps_.pop_back();
    names_.pop_back();
  }
  // Back to "/".
  void restart() {
    steps_.resize(1);
    names_.clear();
    own_ = 0;
  }
  // A descriptor of the folder of its own; errno set when there is none.
  base::unique_fd take() {
    if (steps_.back().own) return std::move(steps_.back().own);
    return base::unique_fd(fcntl(folder(), F_DUPFD_CLOEXEC, 0));
  }

 private:
  struct Step {
    int fd;
    base::unique_fd own;  // empty for a folder of the root's
  };
  std::vector<Step> steps_;
  std::vector<std::string> names_;
  std::size_t own_ = 0;  // the steps that are the walk's own
};

}  // namespace

RootFolder::RootFolder(std::vector<base::unique_fd> folders, std::vector<std::string> components)
    : folders_(std::move(folders)), components_(std::move(components)) {}

Result<RootFolder, int> RootFolder::open(const std::string& root_path, bool make) {
  if (make) {
    std::error_code ignored;
    std::filesystem::create_directories(root_path, ignored);
  }
  const std::unique_ptr<char, decltype(&free)> real(realpath(root_path.c_str(), nullptr), &free);
  if (!real) return errno;
  std::vector<base::unique_fd> folders;
  folders.emplace_back(::open("/", kFolderFlags));
  if (!folders.back()) return errno;
  std::vector<std::string> components;
  for (auto& component : split(real.get())) {
    if (component.empty()) continue;
    // A real path holds no links; one that appeared since fails the opening.
    folders.emplace_back(
        openat(folders.back().get(), component.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!folders.back()) return errno;
    components.push_back(std::move(component));
  }
  return RootFolder(std::move(folders), std::move(components));
}

bool RootFolder::holds(const std::vector<std::string>& components) const {
  return components.size() >= components_.size() &&
         std::equal(components_.begin(), components_.end(), components.begin());
}

Result<RootedPath, RootedPathError> RootFolder::resolve(std::string_view relative,
                                                        MissingFolders missing,
                                                        LastLink last_link) const {
  Trail trail(folders_, components_);
  const std::vector<std::string>& at = trail.path();
  std::deque<std::string> pending = split(relative);
  int links = 0;
  int steps = 0;
  const auto before_step = [&steps] {
    if (detail::before_walk_step) detail::before_walk_step(steps);
    ++steps;
  };
  // Where the walk ends: name in the current folder, when that lies under the root.
  const auto arrive = [&](std::string name) -> Result<RootedPath, RootedPathError> {
    before_step();
    if (!holds(at)) return RootedPathError{true, 0};
    base::unique_fd folder = trail.take();
    if (!folder) return failure(errno);
    return RootedPath{std::move(folder), joined(at), std::move(name)};
  };

  while (!pending.empty()) {
    before_step();
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == kLinkEnd) {
      // Where a link leads must lie under the root, even when the walk would come back.
      if (!holds(at)) return RootedPathError{true, 0};
      continue;
    }
    const bool last = std::all_of(pending.begin(), pending.end(),
                                  [](const std::string& rest) { return rest == kLinkEnd; });
    if (name.empty() || name == ".") {
      if (last) return arrive(".");
      continue;
    }
    if (name == "..") {
      // Back the way the walk came: the folder's parent now may be any other.
      trail.leave();
      if (last) return arrive(".");
      continue;
    }

    struct stat status {};
    if (fstatat(trail.folder(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return failure(errno);
      if (last) return arrive(std::move(name));  // the caller's to make
      if (!holds(at)) return RootedPathError{true, 0};
      if (missing == MissingFolders::Fail) return failure(ENOENT);
      if (trail.full()) return failure(ENAMETOOLONG);
      // A failure shows when the folder is opened below.
      mkdirat(trail.folder(), name.c_str(), 0777);
    } else if (S_ISLNK(status.st_mode) && (!last || last_link == LastLink::Follow)) {
      if (++links > kMaxLinks) return failure(ELOOP);
      const auto text = link_text(trail.folder(), name);
      if (!text) return failure(errno);
      if (text->empty()) return failure(ENOENT);
      auto components = split(*text);
      components.push_back(kLinkEnd);
      pending.insert(pending.begin(), components.begin(), components.end());
      if (text->starts_with('/')) trail.restart();
      continue;
    } else if (last) {
      return arrive(std::move(name));
    }

    // A folder on the way; anything else stops the walk (ENOTDIR), and so does a link that
    // appeared since the look above.
    if (trail.full()) return failure(ENAMETOOLONG);
    base::unique_fd next(openat(trail.folder(), name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!next) return failure(errno);
    trail.enter(std::move(next), std::move(name));
  }
  return arrive(".");
}

}  // namespace updater
