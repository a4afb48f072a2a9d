/*
 * Fetches a URL into a file, and tells where downloads go and how much room is left there. A
 * download first checks the response status, then opens the destination, then passes the body
 * through two buffers that take turns between the client and a FileWriter. Each stage that fails
 * ends the download with a DownloadError, whose kind says which of its fields is filled.
 */
#include "utils.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/unique_fd.h"
#include "file_writer.h"
#include "log.h"
#include "platform/handset_root.h"

namespace updater {

namespace {

constexpr std::string_view kTarget = "updater::utils";

// Downloads are readable by everyone and writable by the daemon only.
constexpr mode_t kDownloadMode = 0644;

// A download goes to disk in pieces of at least kPieceWanted bytes (fewer only at the end).
constexpr std::size_t kPieceWanted = 256 * 1024;
// The size of each buffer, so a read may bring more than kPieceWanted when more is ready.
constexpr std::size_t kPieceCapacity = 1024 * 1024;

}  // namespace

std::string download_dir() { return platform::handset_path(kDownloadDir); }

std::uint64_t available_disk_space() {
  struct statvfs stats {};
  if (::statvfs(download_dir().c_str(), &stats) != 0) return 0;
  log(Level::Debug, kTarget, "f_bsize=", stats.f_bsize, " f_bfree=", stats.f_bfree,
      " f_bavail=", stats.f_bavail);
  // Widened before multiplying, so that fields of 32 bits cannot wrap at 4 GiB. f_bavail leaves
  // out the blocks reserved for privileged users, which f_bfree counts.
  return static_cast<std::uint64_t>(stats.f_bsize) * static_cast<std::uint64_t>(stats.f_bavail);
}

std::string os_error_text(int error) {
  return std::error_code(error, std::generic_category()).message() + " (os error " +
         std::to_string(error) + ")";
}

std::string DownloadError::debug_text() const {
  switch (kind) {
    case Kind::Request:
      return "Request(" + request.debug_text() + ")";
    case Kind::Http:
      return "Http(\"" + status + "\")";
    case Kind::Io:
      return "Io(\"" + os_error_text(io.value()) + "\")";
  }
  return {};
}

Result<Done, DownloadError> download_to_file(HttpsClient& client, std::string_view url,
                                             const std::string& destination) {
  using Kind = DownloadError::Kind;
  log(Level::Debug, kTarget, "Downloading ", url, " -> ", destination);
  auto response = client.get(url);
  if (!response) return DownloadError{Kind::Request, response.error(), {}, {}};
  const unsigned status = response->status();
  // Checked before the open below, whose O_TRUNC would empty a file that is already there.
  if (status < 200 || status > 299) {
    char digits[8];
    // The remainder keeps the text to three digits, so it fits the buffer with its terminator: 404
    // gives "404", 99 would give "099".
    std::snprintf(digits, sizeof digits, "%03u", status % 1000);
    return DownloadError{Kind::Http, {}, digits, {}};
  }

  // O_NOFOLLOW covers the last component only; links in the folders before it are still followed.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  // The mode, less the umask, applies only when the file is created; an existing file keeps its
  // own.
  base::unique_fd file(::open(destination.c_str(), kFlags, kDownloadMode));
  if (!file)
    return DownloadError{Kind::Io, {}, {}, std::error_code(errno, std::generic_category())};

  // Two buffers: one is received into while the other goes to disk.
  std::unique_ptr<char[]> pieces[2] = {std::make_unique_for_overwrite<char[]>(kPieceCapacity),
                                       std::make_unique_for_overwrite<char[]>(kPieceCapacity)};
  // A failed write is reported as a Request error around a client error of kind Io;
  // DownloadError's own Io kind is kept for a failed open.
  const auto write_failure = [&destination](int error) {
    const std::error_code io(error, std::generic_category());
    const HttpClientError failure{HttpClientError::Kind::Io,
                                  "writing " + destination + ": " + io.message()};
    return DownloadError{Kind::Request, failure, {}, {}};
  };
  // Declared after the file and the buffers, so it is destroyed before them on every return.
  FileWriter writer(file.get());
  for (int current = 0;; current ^= 1) {
    auto got = response->read_at_least(pieces[current].get(), kPieceWanted, kPieceCapacity);
    if (!got) return DownloadError{Kind::Request, got.error(), {}, {}};
    if (*got == 0) break;
    // Waits for the other buffer's write before handing over this one. Buffer 0 is being written
    // while 1 is received; once 0 is done, 1 is handed over and 0 is free to receive into.
    if (!writer.wait()) return write_failure(writer.error());
    writer.write(pieces[current].get(), *got);
  }
  // The last piece may still be on its way to disk, and its failure shows only here.
  if (!writer.wait()) return write_failure(writer.error());
  return Done{};
}

}  // namespace updater
