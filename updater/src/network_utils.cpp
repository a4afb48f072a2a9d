/*
 * Finds out the kind of network by running the platform's route listing and reading device names
 * from its lines. route_connectivity starts the child through run_route_listing, which gathers its
 * output over pipes and reaps it, and hands the text to classify_routes only if the child exited
 * with status 0. The classifier itself starts no process, so it can be used on captured text
 * alone.
 */
#include "network_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/retry_eintr.h"
#include "codec.h"
#include "log.h"

extern char** environ;

namespace updater {

namespace {

constexpr std::string_view kTarget = "updater::network_utils";

// A pipe whose ends close themselves.
struct Pipe {
  int fds[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of the child; the copies that dup2 places on 0, 1
  // and 2 do not carry the flag and survive.
  bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    // The -1 makes a second call do nothing, which the destructor relies on for ends closed
    // earlier.
    fds[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

struct Listing {
  bool ran = false;
  std::string error;  // why it could not be run
  int status = 0;     // wait status
  std::string out;
};

// Runs "ip route list" with an empty standard input, collecting standard output and error.
Listing run_route_listing() {
  Listing listing;
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    listing.error = std::strerror(errno);
    return listing;
  }
  in.close_end(1);  // the child reads end of file at once

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  char arg0[] = "ip", arg1[] = "route", arg2[] = "list";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "ip", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    listing.error = std::strerror(rc);
    return listing;
  }
  in.close_end(0);
  // While the parent held a write end, its reads would never see end of file and the loop below
  // would not finish.
  out.close_end(1);
  err.close_end(1);

  std::string discarded;
  pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
  // Standard error is drained although nobody reads it, since a full pipe would block the child.
  std::string* sinks[2] = {&listing.out, &discarded};
  int open_fds = 2;
  char buffer[8192];
  while (open_fds > 0) {
    if (base::retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0) {
      listing.error = std::strerror(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores negative descriptors, which is how a finished pipe drops out. A hang-up
      // without data also leads to the read, which then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = base::retry_eintr([&] { return ::read(fds[i].fd, buffer, sizeof buffer); });
      if (n <= 0) {
        if (n < 0) listing.error = std::strerror(errno);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  // Reached after a read error too, so that the child does not stay behind as a zombie.
  if (base::retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    listing.error = std::strerror(errno);
    return listing;
  }
  listing.status = status;
  // True for a child that ran and exited with an error as well; the caller checks the status.
  listing.ran = listing.error.empty();
  return listing;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view connectivity_name(Connectivity connectivity) {
  switch (connectivity) {
    case Connectivity::Wifi:
      return "Wifi";
    case Connectivity::Cell:
      return "Cell";
    case Connectivity::Other:
      return "Other";
  }
  return "Other";
}

std::string connectivity_debug_text(const std::optional<Connectivity>& connectivity) {
  if (!connectivity) return "None";
  return "Some(" + std::string(connectivity_name(*connectivity)) + ")";
}

Connectivity classify_routes(std::string_view listing) {
  // Wifi outranks Cell whatever the line order: "x dev rmnet0" gives Cell, a later "x dev wlan0"
  // raises it to Wifi, and further rmnet lines change nothing.
  Connectivity result = Connectivity::Other;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) continue;

    // Words are separated by single spaces: "a  b" holds an empty second word.
    std::string_view words[3];
    std::size_t count = 0;
    std::string_view rest = line;
    while (count < 3) {
      const auto space = rest.find(' ');
      words[count++] = rest.substr(0, space);
      if (space == std::string_view::npos) break;
      rest = rest.substr(space + 1);
    }
    // The device is expected as the third word, as in "x dev wlan0". In "default via y dev wlan0"
    // that word is the gateway, so default routes are passed over.
    if (words[0] == "default" || count < 3) continue;
    const std::string_view device = words[2];
    if (starts_with(device, "wlp") || starts_with(device, "wlan")) {
      result = Connectivity::Wifi;
    } else if (starts_with(device, "rmnet") && result != Connectivity::Wifi) {
      result = Connectivity::Cell;
    }
  }
  return result;
}

std::optional<Connectivity> route_connectivity() {
  const Listing listing = run_route_listing();
  if (!listing.ran) {
    log(Level::Error, kTarget, "Failed to run `ip route list` : ", listing.error);
    return std::nullopt;
  }
  if (!WIFEXITED(listing.status) || WEXITSTATUS(listing.status) != 0) return std::nullopt;
  return classify_routes(listing.out);
}

}  // namespace updater
