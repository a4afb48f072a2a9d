/*
 * Refreshes the set of available packages from the server. refresh_package_list downloads a TOML
 * table of names and versions, fetches one description for each entry, writes those that parse
 * into the available directory, and then reloads driver.available from that directory. The ETag
 * kept in the driver links one refresh to the next: a matching one ends the refresh before the
 * body is decoded. Only a failure to get or decode the list stops the refresh, while a failing
 * description costs just that package.
 */
#include "package_list.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/file_io.h"
#include "log.h"
#include "package_metadata.h"
#include "package_set.h"
#include "utils.h"

namespace updater {

namespace {

constexpr std::string_view kDriverTarget = "updater::update_driver";
constexpr std::string_view kListTarget = "updater::package_list";

// Description files are readable by everyone and writable by the daemon only.
constexpr mode_t kDescriptionMode = 0644;

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A header value that is not visible ASCII text counts as absent.
std::string header_text(const std::optional<std::string>& value) {
  if (!value) return {};
  for (char c : *value) {
    // Where char is signed, bytes from 0x80 up would be negative; the cast makes them compare as
    // large values and be refused. Tab is the one control character let through.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte >= 0x7F) return {};
  }
  return *value;
}

// Creates (or empties) the file and writes text into it; logs and returns false on failure.
bool write_description(const std::string& path, const std::string& text) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the text
  // is not written through it to another file.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kDescriptionMode);
  if (fd < 0) {
    log(Level::Error, kListTarget, "Failed to create file ", path, ": ", os_error_text(errno));
    return false;
  }
  int error = 0;
  if (!base::write_fully(fd, text)) error = errno;
  // The first error is the one reported: a failing close does not replace a write error. EINTR is
  // not counted, since Linux has released the descriptor by then.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) {
    log(Level::Error, kListTarget, "Failed to write file ", path, ": ", os_error_text(error));
    return false;
  }
  return true;
}

// Fetches one URL and reads its body as text.
ClientResult<std::string> fetch_text(std::string_view url, const HttpsClientSettings& settings) {
  auto client = build_https_client(settings);
  if (!client) return client.error();
  auto response = client->get(url);
  if (!response) return response.error();
  return response->text();
}

// Steps that can fail the refresh: the list download and its decoding. Stores the new ETag.
Result<PackageList, PackageListError> download_list(UpdateDriver& driver, const std::string& url,
                                                    const HttpsClientSettings& settings) {
  const auto client_failure = PackageListError::http_client;
  auto client = build_https_client(settings);
  if (!client) return client_failure(client.error());
  auto response = client->get(url);
  if (!response) return client_failure(response.error());
  // A server error page is no package list.
  if (response->status() < 200 || response->status() > 299) {
    return client_failure(
        {HttpClientError::Kind::Http, "status code " + std::to_string(response->status())});
  }

  const std::string etag = header_text(response->header("etag"));
  // A response without a usable ETag is never taken as unchanged, even when the stored one is
  // empty too, so such a list is processed at each refresh.
  if (!etag.empty() && etag == driver.package_list_etag) return PackageListError::unchanged();

  auto text = response->text();
  if (!text) return client_failure(text.error());
  auto decoded = decode_package_list(*text);
  if (!decoded) {
    log(Level::Error, kListTarget, "Failure decoding toml document: ", decoded.error());
    return PackageListError::toml_error(decoded.error());
  }
  // Stored only after decoding succeeded; a malformed list therefore does not count as seen, and
  // the next refresh tries it again. A response without an ETag clears the stored one.
  driver.package_list_etag = etag;
  return std::move(*decoded);
}

// Fetches and writes the description of each listed package; gives the number written.
std::size_t write_descriptions(const UpdateDriver& driver, const PackageList& list,
                               const HttpsClientSettings& settings) {
  std::size_t written = 0;
  for (const auto& [name, version] : list) {
    // The file must lie in the available directory itself.
    if (name.find('/') != std::string::npos || version.find('/') != std::string::npos) continue;
    // The entry foo = "1.2.0" gives base_url/foo-1.2.0.toml here, and the same file name under the
    // available directory below.
    const std::string url = driver.config.base_url + "/" + name + "-" + version + ".toml";
    auto text = fetch_text(url, settings);
    if (!text) continue;
    // Parsing serves only as a check before anything reaches the disk; the file receives the text
    // as it was fetched.
    if (!parse_package_metadata(*text)) {
      log(Level::Error, kListTarget, "Failed to parse package meta data from ", url, " : |", *text,
          "|");
      continue;
    }
    const std::string path =
        driver.config.running_path + "/available/" + name + "-" + version + ".toml";
    if (!write_description(path, *text)) continue;
    ++written;
  }
  return written;
}

}  // namespace

// Depends on a default-constructed error being of kind Unchanged; the other two factories set the
// kind themselves.
PackageListError PackageListError::unchanged() { return PackageListError(); }

PackageListError PackageListError::http_client(HttpClientError error) {
  PackageListError failure;
  failure.kind = Kind::HttpClient;
  failure.client = std::move(error);
  return failure;
}

PackageListError PackageListError::toml_error(std::string text) {
  PackageListError failure;
  failure.kind = Kind::Toml;
  failure.toml = std::move(text);
  return failure;
}

std::string PackageListError::debug_text() const {
  switch (kind) {
    case Kind::Unchanged:
      return "Unchanged";
    case Kind::HttpClient:
      return "HttpClient(" + client.debug_text() + ")";
    case Kind::Toml:
      return "Toml(" + debug_quoted(toml) + ")";
  }
  return {};
}

Result<PackageList, std::string> decode_package_list(std::string_view text) {
  toml::table table;
  // toml::parse reports bad input by throwing; the exception is turned into a returned text here,
  // with the line and column where the problem begins.
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    std::ostringstream reason;
    reason << error.description() << " at line " << error.source().begin.line << " column "
           << error.source().begin.column;
    return reason.str();
  }
  PackageList list;
  list.reserve(table.size());
  for (const auto& [key, value] : table) {
    // One value of another type rejects the whole list: foo = 3 gives "invalid type for `foo`,
    // expected a string", and the entries already collected are dropped.
    if (!value.is_string()) {
      return "invalid type for `" + std::string(key.str()) + "`, expected a string";
    }
    list.emplace_back(std::string(key.str()), value.as_string()->get());
  }
  return list;
}

void refresh_package_list(UpdateDriver& driver, const HttpsClientSettings& client_settings) {
  // The guard is a named variable so that it lives until the function returns, the early return
  // after a failed download included.
  const auto guard = set_state(driver, DriverState::UpdateAvailableSet);
  const std::string url = driver.config.base_url + "/packages.toml";
  log(Level::Info, kDriverTarget, "Downloading package list from ", url);

  auto list = download_list(driver, url, client_settings);
  if (!list) {
    log(Level::Error, kDriverTarget,
        "Failed to download package list: ", list.error().debug_text());
    // Nothing has been replaced at this point, so driver.available still holds the previous set.
    return;
  }
  const std::size_t written = write_descriptions(driver, *list, client_settings);
  log(Level::Info, kDriverTarget, "Updated available set with ", written, " packages");

  // The new set is read back from the directory, not built from the list, so descriptions already
  // stored there can take part even if their download failed this time. If loading fails, the
  // previous set stays in use.
  if (auto available = load_package_set(driver.available_dir())) {
    driver.available = std::move(*available);
    log_driver_status(driver);
  }
}

}  // namespace updater
