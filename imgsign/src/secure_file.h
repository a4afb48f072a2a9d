// Replaces a file through a temporary file in the same directory that is renamed into place,
// created with the given permissions (owner-only for files that hold keys).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace imgsign {

enum class WriteResult { Ok, CreateFailed, WriteFailed };

struct FilePart {
  const void* data;
  size_t len;
};

WriteResult ReplaceFile(const std::string& path, const std::vector<FilePart>& parts, mode_t mode);

}  // namespace imgsign
