// Builds zip archives for tests: each entry with its data, compression, host system and
// external attributes.
#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace updater::test {

// One archive member, written as given: the attributes go in unshifted, so a Unix caller has to
// place the file mode in the upper 16 bits itself.
struct ZipEntry {
  std::string name;  // a name ending in "/" is a directory entry
  std::string data;
  zip_uint32_t attributes = 0;
  zip_uint8_t system = ZIP_OPSYS_UNIX;
  zip_int32_t method = ZIP_CM_DEFLATE;
};

inline void write_zip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) throw std::runtime_error("cannot create " + path);
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    if (entry.name.ends_with('/')) {
      // libzip puts the trailing slash back, so "bin/" is passed as "bin" and stored as "bin/".
      index =
          zip_dir_add(archive, entry.name.substr(0, entry.name.size() - 1).c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The final 0 leaves the bytes owned by the entry. libzip reads them only in zip_close, so
      // the entries must stay alive and unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
      // Only a successful add takes over the source.
      if (index < 0) zip_source_free(source);
      if (index >= 0)
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.method, 0);
    }
    if (index < 0) {
      zip_discard(archive);
      throw std::runtime_error("cannot add " + entry.name);
    }
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, entry.system,
                                     entry.attributes);
  }
  // A failed close leaves the archive open, so it still has to be discarded.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace updater::test
