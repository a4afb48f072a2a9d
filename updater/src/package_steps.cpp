// The removal and installation of one package and the control of its service.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/retry_eintr.h"
#include "base/unique_fd.h"
#include "file_replacement.h"
#include "ignored_signals.h"
#include "log.h"
#include "operation.h"
#include "root_folder.h"
#include "utils.h"

extern char** environ;

namespace updater {

namespace {

constexpr std::string_view kTarget = "updater::operation";
// Entry data goes to disk in pieces of this size (one buffer for the whole archive).
constexpr std::size_t kCopyBuffer = 256 * 1024;

// The daemon's own package never has its service stopped or started here.
constexpr std::string_view kSelfPackage = "updater";

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// A path relative to root_path that stays below it: not absolute, no ".." component, no
// backslash and no NUL.
bool stays_below_root(std::string_view path) {
  if (path.starts_with('/') || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// A service name that "start" and "stop" may get: not empty, no "/", no NUL.
bool plain_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void service_command(const PackageMetadata& package, const std::string& program) {
  if (package.service && package.name != kSelfPackage) run_command(program, *package.service);
}

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

// The mode an entry's external attributes give, when they give one.
std::optional<std::uint16_t> entry_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
    return std::nullopt;
  if (attributes == 0) return std::nullopt;
  if (system == ZIP_OPSYS_UNIX) return static_cast<std::uint16_t>(attributes >> 16);
  if (system != ZIP_OPSYS_DOS) return std::nullopt;
  std::uint16_t mode = (attributes & 0x10) ? 0x41FD : 0x81B4;  // octal 40775 or 100664
  if (attributes & 0x01) mode &= 0x16D;                        // read-only: octal 555 or 444
  return mode;
}

// Only the permission bits: never setuid, setgid or sticky from an archive.
mode_t permission_bits(std::uint16_t mode) { return mode & 0777; }

void log_chmod_failure(const std::string& target, std::uint16_t mode) {
  char octal[16];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
  log(Level::Error, kTarget, "Failed to chmod ", target, " to ", octal);
}

// One installation: the root, opened at the first entry that needs it, the copy buffer, and
// the folders already cleared of temporary files that an earlier process left.
struct Installation {
  const std::string& root_path;
  std::span<char> buffer;
  std::optional<RootFolder> root;
  std::set<std::pair<dev_t, ino_t>> swept;
};

// Deletes the hidden temporary files left in a folder the first time an entry goes there.
void sweep_leftovers(Installation& installation, const RootedPath& path) {
  struct stat folder {};
  if (fstat(path.folder.get(), &folder) != 0) return;
  if (!installation.swept.emplace(folder.st_dev, folder.st_ino).second) return;
  for (const auto& name : FileReplacement::remove_leftovers(path.folder.get())) {
    log(Level::Info, kTarget, "Removed the leftover temporary file ", path.folder_path, "/", name);
  }
}

// Streams the entry's data into a new file that replaces what is at path (the data path of
// target) once it is whole, with the entry's mode when it gives one. Logs its own failure.
bool copy_entry(zip_file_t* entry, const std::string& target, const RootedPath& path,
                std::optional<std::uint16_t> mode, std::span<char> buffer) {
  auto out = FileReplacement::create(path.folder.get(), path.name);
  if (!out) {
    log(Level::Error, kTarget, "Unexpected IO error: ", std::strerror(out.error()));
    return false;
  }
  while (true) {
    const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
    if (got < 0) {
      // A CRC-32 mismatch at the end of the data is reported here too.
      log(Level::Error, kTarget,
          "Unexpected IO error: ", zip_error_text(zip_file_get_error(entry)));
      return false;
    }
    if (got == 0) break;
    if (!base::write_fully(out->fd(), buffer.data(), static_cast<std::size_t>(got))) {
      log(Level::Error, kTarget, "Unexpected IO error: ", std::strerror(errno));
      return false;
    }
  }
  if (mode && fchmod(out->fd(), permission_bits(*mode)) != 0) log_chmod_failure(target, *mode);
  if (auto placed = out->commit(); !placed) {
    log(Level::Error, kTarget, "Unexpected IO error: ", std::strerror(placed.error()));
    return false;
  }
  return true;
}

// Extracts one entry; false when the installation must stop.
bool extract_entry(zip_t* archive, zip_uint64_t index, Installation& installation) {
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) {
    log(Level::Error, kTarget, "Unexpected ZIP error: ", zip_error_text(zip_get_error(archive)));
    return false;
  }
  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (!raw_name) {
    log(Level::Error, kTarget, "Unexpected ZIP error: ", zip_error_text(zip_get_error(archive)));
    return false;
  }
  const std::string name = raw_name;
  log(Level::Debug, kTarget, "Extracting ", name);
  if (name.starts_with("META-INF")) return true;
  if (!stays_below_root(name)) {
    log(Level::Error, kTarget, "Unexpected ZIP error: entry outside the root path: ", name);
    return false;
  }
  const std::string target = installation.root_path + "/" + name;
  log(Level::Debug, kTarget, "Will extract to ", target);
  const auto mode = entry_mode(archive, index);

  if (!installation.root) {
    auto root = RootFolder::open(installation.root_path, true);
    if (!root) {
      log(Level::Error, kTarget, "Unexpected IO error: ", std::strerror(root.error()));
      return false;
    }
    installation.root.emplace(std::move(*root));
  }
  // Missing folders are made on the way; a directory entry's own folder is one of them.
  auto path = installation.root->resolve(name, RootFolder::MissingFolders::Make,
                                         RootFolder::LastLink::Follow);
  if (!path && path.error().outside) {
    log(Level::Error, kTarget, "Unexpected ZIP error: entry outside the root path: ", name);
    return false;
  }
  if (name.ends_with('/')) {
    // A folder that could not be made is no failure of its own; its mode then fails to apply.
    // The path of a directory entry leads to the folder itself ("."), never to a link.
    if (mode && (!path || fchmodat(path->folder.get(), path->name.c_str(), permission_bits(*mode),
                                   0) != 0)) {
      log_chmod_failure(target, *mode);
    }
    return true;
  }
  if (!path) {
    log(Level::Error, kTarget, "Unexpected IO error: ", std::strerror(path.error().error));
    return false;
  }
  sweep_leftovers(installation, *path);
  return copy_entry(entry.get(), target, *path, mode, installation.buffer);
}

}  // namespace

std::string archive_path(const PackageMetadata& package) {
  return download_dir() + "/" + package.name + "-" + to_string(package.version) + ".zip";
}

std::string available_description_path(const Configuration& config,
                                       const PackageMetadata& package) {
  return config.running_path + "/available/" + description_file_name(package);
}

std::string installed_description_path(const Configuration& config,
                                       const PackageMetadata& package) {
  return config.running_path + "/installed/" + description_file_name(package);
}

namespace {

// Whether a removal that failed with error left nothing at the path: nothing was there, or a
// folder on the way is missing or no folder. A folder at the path is no package file of its
// own and stays.
bool nothing_left(int error) { return error == ENOENT || error == ENOTDIR || error == EISDIR; }

// remove_package but for the installed description. Every listed file is found first: a list
// that leads outside the root (by its text, or through a link in its folders) deletes nothing.
// A link at a listed path is deleted itself. Each file is found again as it goes, so a package
// of any size is removed with the few descriptors one walk holds. The step fails when a file
// may be left (one that could not be removed, or whose path now leads outside).
StepResult remove_package_files(const Configuration& config, const PackageMetadata& package) {
  const auto refuse = [](const std::string& file) {
    log(Level::Error, kTarget, "Refusing to remove package file outside the root path: ", file);
    return StepResult::Failed;
  };
  for (const auto& file : package.files) {
    if (!stays_below_root(file)) return refuse(file);
  }
  const auto root = RootFolder::open(config.root_path, false);
  const auto find = [&root](const std::string& file) {
    return root->resolve(file, RootFolder::MissingFolders::Fail, RootFolder::LastLink::Keep);
  };
  if (root) {
    for (const auto& file : package.files) {
      if (auto path = find(file); !path && path.error().outside) return refuse(file);
    }
  }
  service_command(package, "stop");
  bool whole = true;
  for (const auto& file : package.files) {
    int error = 0;
    if (!root) {
      error = root.error();
    } else if (auto path = find(file); !path && path.error().outside) {
      refuse(file);
      whole = false;
      continue;
    } else {
      error = !path                                                   ? path.error().error
              : unlinkat(path->folder.get(), path->name.c_str(), 0) != 0 ? errno
                                                                      : 0;
    }
    if (error != 0) {
      log(Level::Error, kTarget, "Failed to remove package file ", config.root_path, "/", file,
          " : ", std::strerror(error));
      whole = whole && nothing_left(error);
    }
  }
  return whole ? StepResult::Succeeded : StepResult::Failed;
}

StepResult remove_installed_description(const Configuration& config,
                                        const PackageMetadata& package) {
  if (unlink(installed_description_path(config, package).c_str()) != 0) {
    log(Level::Error, kTarget, "Unexpected IO error: ", std::strerror(errno));
    return StepResult::Failed;
  }
  return StepResult::Succeeded;
}

}  // namespace

StepResult remove_package(const Configuration& config, const PackageMetadata& package) {
  if (remove_package_files(config, package) != StepResult::Succeeded) return StepResult::Failed;
  return remove_installed_description(config, package);
}

StepResult replace_package(const Configuration& config, const PackageMetadata& from,
                           const PackageMetadata& to) {
  const std::string old_description = installed_description_path(config, from);
  // The removal fails when the old description could not go; it must be there to go later.
  if (access(old_description.c_str(), F_OK) != 0) {
    log(Level::Error, kTarget, "Unexpected IO error: ", std::strerror(errno));
    return StepResult::Failed;
  }
  if (remove_package_files(config, from) != StepResult::Succeeded) return StepResult::Failed;
  if (extract_package(config, to) != StepResult::Succeeded) return StepResult::Failed;
  if (old_description == installed_description_path(config, to)) return StepResult::Succeeded;
  return remove_installed_description(config, from);
}

StepResult extract_package(const Configuration& config, const PackageMetadata& package) {
  const std::string path = archive_path(package);
  base::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    log(Level::Error, kTarget, "Unexpected IO error: ", std::strerror(errno));
    return StepResult::Failed;
  }
  int code = 0;
  Archive archive(zip_fdopen(fd.get(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    log(Level::Error, kTarget, "Unexpected ZIP error: ", zip_error_text(&error));
    zip_error_fini(&error);
    return StepResult::Failed;
  }
  fd.release();  // the archive owns the descriptor now

  log(Level::Debug, kTarget, "Extracting content from ", path);
  const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  Installation installation{config.root_path, {buffer.get(), kCopyBuffer}, {}, {}};
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < entries; ++index) {
    if (!extract_entry(archive.get(), static_cast<zip_uint64_t>(index), installation))
      return StepResult::Failed;
  }

  std::error_code error;
  std::filesystem::copy_file(available_description_path(config, package),
                             installed_description_path(config, package),
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    log(Level::Error, kTarget, "Unexpected IO error: ", error.message());
    return StepResult::Failed;
  }
  service_command(package, "start");
  return StepResult::Succeeded;
}

void run_command(const std::string& program, const std::string& argument) {
  const std::string command = program + " " + argument;
  log(Level::Debug, kTarget, "Running `", command, "`");
  if (!plain_name(argument)) {
    log(Level::Error, kTarget, "Refusing a service name that is not a plain name: `", command, "`");
    return;
  }
  std::string program_arg = program;
  std::string argument_arg = argument;
  char* argv[] = {program_arg.data(), argument_arg.data(), nullptr};
  // The child starts with the default actions of the signals the daemon ignores and no blocked
  // signals.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (const int ignored : kIgnoredSignals) sigaddset(&defaults, ignored);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    log(Level::Error, kTarget, "Failed to run `", command, "`");
    return;
  }
  int status = 0;
  const pid_t waited = base::retry_eintr([&] { return waitpid(child, &status, 0); });
  if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    log(Level::Error, kTarget, "Failed to run `", command, "`");
  }
}

}  // namespace updater
