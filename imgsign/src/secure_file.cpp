#include "secure_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace imgsign {
namespace {

bool WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t written = write(fd, p, len);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    p += written;
    len -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

WriteResult ReplaceFile(const std::string& path, const std::vector<FilePart>& parts, mode_t mode) {
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return WriteResult::CreateFailed;
  bool written = fchmod(fd, mode) == 0;
  for (const auto& part : parts) written = written && WriteAll(fd, part.data, part.len);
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
