// A file written for a path and put in place only once it is whole, as an installation writes
// the files of a package: whatever was at the path stays as it was until then, and a file that
// is never put in place leaves nothing behind.
#pragma once

#include <string>

#include "base/unique_fd.h"
#include "result.h"

namespace updater {

class FileReplacement {
 public:
  // Creates the new file, empty, with permission bits 0666 less the umask. When nothing is at
  // target the file is created there; otherwise it is created beside target, in the same
  // directory, under a hidden temporary name. When target is a regular file the new one takes
  // its owner and group (when the daemon may give them) and its permission bits without
  // setuid, setgid or sticky, as if the old file had been rewritten in place. Fails with an
  // errno: EISDIR when target is a directory, else what finding the directory or creating the
  // file gave.
  static Result<FileReplacement, int> create(const std::string& target);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  // Deletes the new file unless it was put in place.
  ~FileReplacement();

  // The new file, open for writing.
  int fd() const { return file_.get(); }

  // Closes the new file and puts it in place: target then names it, whatever it named before
  // (a symbolic link there is replaced itself, never followed), and what it named before is
  // deleted. Fails with an errno: then the new file is deleted when this object goes, and
  // target is left as it was (unless only the deletion of the old file failed).
  Result<Done, int> commit();

 private:
  FileReplacement(base::unique_fd directory, std::string name, std::string written,
                  base::unique_fd file);

  base::unique_fd directory_;  // the directory of target, when something is replaced
  std::string name_;           // target's last component, when something is replaced
  std::string written_;        // where the file is written; "" once it is in place
  base::unique_fd file_;
};

}  // namespace updater
