// The folder under which packages install their files, and the resolution of paths under it.
// A path is walked one component at a time from open folders; a symbolic link is read and its
// text walked in its place, so each change is made where the path really leads. A link that
// leads outside the root ends the walk: nothing outside the root is changed through a link.
// A ".." goes back to the folder the walk came from, held open, never to the parent a folder
// has now: a folder moved out of the root while the walk stands in it takes the walk along,
// but the walk never climbs out of it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "result.h"

namespace updater {

// Where a path under the root leads.
struct RootedPath {
  base::unique_fd folder;   // the folder that holds the last component (opened with O_PATH)
  std::string folder_path;  // the folder's real path
  // The last component: "." when the path leads to the folder itself. It may be missing; it is
  // never a symbolic link that was to be followed.
  std::string name;
};

// Why a path has no place under the root.
struct RootedPathError {
  bool outside = false;  // following its links leads outside the root
  int error = 0;         // otherwise the errno of the step that failed
};

class RootFolder {
 public:
  // What happens to a folder on the way that is missing: it is an error (ENOENT), or it is made
  // (mode 0777 less the umask) when it would lie under the root.
  enum class MissingFolders { Fail, Make };
  // Whether a symbolic link as the last component is followed or is itself what the path names.
  enum class LastLink { Follow, Keep };

  // Opens the root, making root_path and its missing parents first when make is set (a failure
  // to make them shows as the failure to open). Links in root_path itself are followed: the
  // root is the folder they lead to. The root and every folder above it are held open from
  // here on. Fails with an errno.
  static Result<RootFolder, int> open(const std::string& root_path, bool make);

  // Resolves a path relative to the root. Links are followed, at most 40 in all (ELOOP), and
  // each must lead under the root (its text may pass outside on the way, "../root/x"); what the
  // path changes must lie under the root too: its last component and every folder made on the
  // way. Otherwise the result is outside, and nothing has been changed. The path itself holds
  // no ".." (callers refuse those), though link texts may. The folder handed back is one the
  // walk came down to from the root's folders through the names on the way. A walk holds at
  // most 256 folders open besides the root's; deeper is ENAMETOOLONG.
  Result<RootedPath, RootedPathError> resolve(std::string_view relative, MissingFolders missing,
                                              LastLink last) const;

 private:
  RootFolder(std::vector<base::unique_fd> folders, std::vector<std::string> components);
  // Whether a real path, as its components, is the root or lies under it.
  bool holds(const std::vector<std::string>& components) const;

  std::vector<base::unique_fd> folders_;  // "/", then each folder of the root's path down to it
  std::vector<std::string> components_;   // the root's real path
};

namespace detail {
// Called before every step of a walk, with the step's number in the walk from 0, and once more
// before it hands back where it ended. Tests move folders there; it is empty otherwise.
inline std::function<void(int step)> before_walk_step;
}  // namespace detail

}  // namespace updater
