// The daemon's utilities: the download directory, the free space in it, and the download of one
// URL into one file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "https_client.h"
#include "result.h"

namespace updater {

// The fixed download directory of the handset (as it appears in log lines).
inline constexpr std::string_view kDownloadDir = "/data/local/tmp/updater";

// Where the download directory lies on this system (kDownloadDir under the handset root).
std::string download_dir();

// Free bytes in the download directory for unprivileged users; 0 when unknown.
std::uint64_t available_disk_space();

// The failure of one download.
struct DownloadError {
  enum class Kind { Request, Http, Io };
  Kind kind = Kind::Request;
  HttpClientError request;  // Request: what the client reported
  std::string status;       // Http: the status code, three digits
  std::error_code io;       // Io: why the destination could not be created

  // Request(<client error>), Http("404") or Io(<os error>).
  std::string debug_text() const;
};

// An operating-system error as log lines show it: "No such file or directory (os error 2)".
std::string os_error_text(int error);

// Fetches url with client and stores the body in destination. A status outside 200-299 leaves
// the destination untouched. The file is created without world write permission and a symbolic
// link at the destination is not followed. A body that fails midway stays on disk as written.
Result<Done, DownloadError> download_to_file(HttpsClient& client, std::string_view url,
                                             const std::string& destination);

}  // namespace updater
