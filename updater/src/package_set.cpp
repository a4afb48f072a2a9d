/*
 * Holds package descriptions in storage that is copied on write, and fills such a set from a
 * directory. Reads go through storage() and changes through own(), which separates the set from
 * other holders first. load_package_set lists the directory and passes the names to
 * load_package_entries, which reads, parses and checks each file before it enters the set. When
 * two files describe the same package, the higher version wins and the lower one's file may be
 * deleted on the way.
 */
#include "package_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/retry_eintr.h"
#include "base/unique_fd.h"
#include "codec.h"
#include "log.h"

namespace updater {

namespace {

constexpr std::string_view kTarget = "updater::package_set";

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The outcome of reading one entry of the directory.
enum class ReadOutcome { Text, Skip };

// Opens the entry without blocking (a FIFO has no writer to wait for) and reads it when it is a
// regular file. An entry that cannot be opened is skipped silently; one that cannot be read is
// logged.
ReadOutcome read_entry(const std::string& path, std::string& text) {
  base::unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return ReadOutcome::Skip;
  // Returns Skip itself, so each failing check below can log and leave in one statement.
  const auto fail = [](std::string_view reason) {
    log(Level::Error, "updater::package_metadata",
        "Failed to read content of package description: ", reason);
    return ReadOutcome::Skip;
  };
  struct stat status {};
  // The type is taken from the open descriptor, so it describes the very file that is read below.
  // A symbolic link was followed by open and counts as its target.
  if (fstat(fd.get(), &status) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(status.st_mode)) return fail(std::strerror(EISDIR));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  // The caller reuses one string for all entries. After Skip it may hold a partial or earlier
  // text, so it counts only with Text.
  text.clear();
  char buffer[8192];
  while (true) {
    const ssize_t got = base::retry_eintr([&] { return read(fd.get(), buffer, sizeof buffer); });
    if (got < 0) return fail(std::strerror(errno));
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Checked on the whole text, since a multi-byte character can be split between two reads of the
  // buffer.
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return ReadOutcome::Text;
}

}  // namespace

// Sets without storage share one static empty object, so readers need no null check.
const PackageSet::Storage& PackageSet::storage() const {
  static const Storage empty;
  return storage_ ? *storage_ : empty;
}

PackageSet::Storage& PackageSet::own() {
  // References from share() count as users too. With one of them out the count is 2, so the set
  // moves to a copy and the reference keeps the old array.
  if (!storage_ || storage_.use_count() > 1) {
    storage_ = storage_ ? std::make_shared<Storage>(*storage_) : std::make_shared<Storage>();
  }
  return *storage_;
}

// The pointer leads into the array, so a later insert or erase on the set can invalidate it.
const PackageMetadata* PackageSet::find(std::string_view name) const {
  const Storage& held = storage();
  auto found = held.index.find(std::string(name));
  return found == held.index.end() ? nullptr : &held.packages[found->second];
}

void PackageSet::insert(PackageMetadata package) {
  // Removing the old entry first keeps names unique; emplace would leave an existing index entry
  // unchanged.
  erase(package.name);
  Storage& held = own();
  // The index entry comes before the move, which empties package.name. The size before the push is
  // the new position: with three packages held, the fourth gets 3.
  held.index.emplace(package.name, held.packages.size());
  held.packages.push_back(std::move(package));
}

void PackageSet::erase(std::string_view name) {
  // Checked before own(), so erasing an unknown name never copies shared storage.
  if (!find(name)) return;
  Storage& held = own();
  auto found = held.index.find(std::string(name));
  const std::size_t position = found->second;
  held.index.erase(found);
  // Erasing A from A, B, C moves C to position 0 and sets its index to 0. The last element must
  // skip this step, which would put its erased name back into the index.
  if (position + 1 != held.packages.size()) {
    held.packages[position] = std::move(held.packages.back());
    held.index[held.packages[position].name] = position;
  }
  held.packages.pop_back();
}

Result<PackageSet, std::string> load_package_set(const std::string& directory) {
  struct stat status {};
  // lstat does not follow a link, so a dangling link is not NoSuchPath; opendir then reports the
  // error, as it does for other lstat failures.
  if (lstat(directory.c_str(), &status) != 0 && errno == ENOENT) return std::string("NoSuchPath");
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
  if (!dir) return std::string(std::strerror(errno));
  // The whole listing first, in the order the file system gives it.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // The listing is closed before loading starts, because loading can delete files from this
  // directory.
  dir.reset();
  return load_package_entries(directory, names);
}

PackageSet load_package_entries(const std::string& directory,
                                const std::vector<std::string>& file_names) {
  PackageSet set;
  std::string text;
  for (const std::string& file_name : file_names) {
    const std::string path = directory + "/" + file_name;
    if (read_entry(path, text) != ReadOutcome::Text) continue;
    auto package = parse_package_metadata(text);
    if (!package) continue;

    const PackageMetadata* held = set.find(package->name);
    // An equal version is skipped as well, so the first file wins. With 1.0.0 before 1.2.0 the
    // older file is deleted below; in the reverse order it is only skipped and stays on disk.
    if (held && held->version >= package->version) {
      log(Level::Error, kTarget, "Can't add two packages for ", package->name, ", skipping ", path);
      continue;
    }
    // The name is checked before an older description is deleted, so a mis-named file never
    // costs the package it would have replaced.
    const std::string expected = description_file_name(*package);
    if (file_name != expected) {
      log(Level::Error, kTarget, "Invalid file name: expected ", package->name, "-",
          package->version, " but got ", file_name);
      continue;
    }
    if (held) {
      // The held package passed the same check, so its file is a plain name in this directory.
      const std::string old_path = directory + "/" + description_file_name(*held);
      // A failed deletion is only logged: the newer package still enters the set, and a later scan
      // can meet both files again.
      if (unlink(old_path.c_str()) != 0) {
        log(Level::Error, kTarget, "Failed to remove file at ", old_path, " : ",
            std::strerror(errno));
      }
      // held points into the set and is invalid from here on, so the old path had to be built
      // before.
      set.erase(package->name);
    }
    set.insert(std::move(*package));
  }
  return set;
}

std::string_view to_string(CallError error) {
  // Everything but VersionMismatch prints as NoPackage, so a new enumerator needs its own case
  // here.
  return error == CallError::VersionMismatch ? "VersionMismatch" : "NoPackage";
}

Result<PackageMetadata, CallError> check_requirement(const PackageSet& set, std::string_view name,
                                                     const VersionReq& requirement) {
  const PackageMetadata* package = set.find(name);
  if (!package) return CallError::NoPackage;
  if (!matches(requirement, package->version)) return CallError::VersionMismatch;
  // Returns a copy, which later changes to the set do not affect.
  return *package;
}

std::vector<std::pair<std::string, std::string>> version_listing(const PackageSet& set) {
  std::vector<std::pair<std::string, std::string>> listing;
  listing.reserve(set.size());
  for (const auto& package : set) listing.emplace_back(package.name, to_string(package.version));
  return listing;
}

}  // namespace updater
