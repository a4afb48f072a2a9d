// A file written for a path and put in place only once it is whole, as an installation writes
// the files of a package: whatever was at the path stays as it was until then, and a file that
// is never put in place leaves nothing behind.
#pragma once

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "result.h"

namespace updater {

class FileReplacement {
 public:
  // Creates the new file for name in directory (a descriptor, O_PATH will do), empty, with
  // permission bits 0666 less the umask. When nothing is at name the file is created there;
  // otherwise it is created beside it, in the same directory, under a hidden temporary name.
  // When name is a regular file the new one takes its owner and group (when the daemon may
  // give them), its permission bits without setuid, setgid or sticky, and its extended
  // attributes and access ACL (those the daemon may set; see extended_attributes.h), as if the
  // old file had been rewritten in place. Fails with an errno: EISDIR when name is a directory,
  // else what creating the file gave.
  static Result<FileReplacement, int> create(int directory, const std::string& name);

  // Deletes the hidden temporary files of this kind in directory: left there by a process that
  // died while it wrote them (a living one keeps none between two of its files). Gives the
  // names deleted.
  static std::vector<std::string> remove_leftovers(int directory);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  // Deletes the new file unless it was put in place.
  ~FileReplacement();

  // The new file, open for writing.
  int fd() const { return file_.get(); }

  // Closes the new file and puts it in place: name then names it, whatever it named before
  // (a symbolic link there is replaced itself, never followed), and what it named before is
  // deleted. Fails with an errno: then the new file is deleted when this object goes, and
  // name is left as it was (unless only the deletion of the old file failed).
  Result<Done, int> commit();

 private:
  FileReplacement(base::unique_fd directory, std::string name, std::string written,
                  base::unique_fd file);

  base::unique_fd directory_;
  std::string name_;     // the path's last component
  std::string written_;  // where the file is written (name_ when nothing stood there); "" once
                         // it is in place
  base::unique_fd file_;
};

}  // namespace updater
