/*
 * Writes the parts in order to a fresh sibling file and renames it over the target, so that path
 * names either the old contents or the complete new ones.
 */
#include "secure_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_io.h"

namespace imgsign {

WriteResult ReplaceFile(const std::string& path, const std::vector<FilePart>& parts, mode_t mode) {
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return WriteResult::CreateFailed;
  bool written = fchmod(fd, mode) == 0;
  for (const auto& part : parts) written = written && base::write_fully(fd, part.data, part.len);
  // The contents are flushed before the rename makes them visible under the final name.
  written = written && fsync(fd) == 0;
  if (close(fd) != 0) written = false;
  if (!written) {
    unlink(temporary.c_str());
    return WriteResult::WriteFailed;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return WriteResult::CreateFailed;
  }
  return WriteResult::Ok;
}

}  // namespace imgsign
