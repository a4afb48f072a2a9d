/*
 * Places device paths below a root directory that is read from the environment at each call, and
 * appends records of side effects there. device_open opens or connects to a node and enters the
 * descriptor in a process-wide table; device_path answers from that table, and
 * device_description_path turns a node's path into that of its description file. The table has its
 * own mutex, so threads may open and look up devices at the same time.
 */
#include "platform/handset_root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unordered_map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

std::string handset_root() {
  const char* root = std::getenv("HANDSET_ROOT");
  if (root == nullptr) return {};
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

std::string handset_path(std::string_view device_path) {
  std::string root = handset_root();
  if (root.empty()) return std::string(device_path);
  // A path without a leading slash gets one: with root "/tmp/h", both "/dev/ttyS2" and "dev/ttyS2"
  // give "/tmp/h/dev/ttyS2".
  if (device_path.empty() || device_path.front() != '/') root.push_back('/');
  root.append(device_path);
  return root;
}

bool record_side_effect(std::string_view what, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  const std::string root = handset_root();
  if (root.empty()) {
    std::fprintf(stderr, "%.*s: %s", static_cast<int>(what.size()), what.data(), text.c_str());
    return true;
  }
  const std::string dir = root + "/.platform";
  // EEXIST is the normal case from the second record on.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const std::string file = dir + "/" + std::string(what);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The line and its newline go out in one write on an O_APPEND descriptor, so records of several
  // processes do not overwrite each other. A short write counts as failure.
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

namespace {

int connect_unix(const char* path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps a byte for the terminating NUL, which the strcpy below depends on.
  if (std::strlen(path) >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::strcpy(addr.sun_path, path);
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A datagram peer answers to the sender's address: take an unnamed (autobound) one first.
  sa_family_t family = AF_UNIX;
  const bool bound = type != SOCK_DGRAM || bind(fd, reinterpret_cast<sockaddr*>(&family),
                                                sizeof(family)) == 0;
  if (!bound || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close() may change errno, and device_open decides by it whether to try another socket type.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Descriptors opened by device_open, with the object each referred to: a number closed and
// reused for something else no longer matches.
struct OpenedDevice {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};
struct OpenedDevices {
  std::mutex mutex;
  std::unordered_map<int, OpenedDevice> by_fd;
};

// Lives as long as the process and is never destroyed: a program's threads may go on opening
// devices while its main function returns and the exit destroys static objects (a daemon's
// tasks run until the process ends).
OpenedDevices& opened() {
  static OpenedDevices& devices = *new OpenedDevices;
  return devices;
}

void remember(int fd, const char* path) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return;
  OpenedDevices& devices = opened();
  std::lock_guard lock(devices.mutex);
  // Replaces an entry left from an earlier use of the same descriptor number, since closing a
  // descriptor does not remove its entry.
  devices.by_fd[fd] = OpenedDevice{path, st.st_dev, st.st_ino};
}

}  // namespace

int device_open(const char* path, int flags) {
  struct stat st{};
  int fd = -1;
  if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
    // connect() fails with EPROTOTYPE when the peer's socket is of another type, so that error
    // alone moves on to the next kind. Each try uses a new socket.
    fd = connect_unix(path, SOCK_SEQPACKET);
    if (fd < 0 && errno == EPROTOTYPE) fd = connect_unix(path, SOCK_STREAM);
    if (fd < 0 && errno == EPROTOTYPE) fd = connect_unix(path, SOCK_DGRAM);
    // Set after connecting, so the connect itself is a blocking one.
    if (fd >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  } else {
    fd = open(path, flags | O_CLOEXEC | O_NOCTTY, 0666);
  }
  if (fd >= 0) remember(fd, path);
  return fd;
}

std::string device_path(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return {};
  OpenedDevices& devices = opened();
  std::lock_guard lock(devices.mutex);
  const auto it = devices.by_fd.find(fd);
  // Device and inode must both still match, otherwise the number now belongs to something else and
  // the stored path would be wrong.
  if (it == devices.by_fd.end() || it->second.dev != st.st_dev || it->second.ino != st.st_ino) {
    return {};
  }
  return it->second.path;
}

std::string device_description_path(std::string_view node) {
  const std::string root = handset_root();
  // The character after the root must be a slash, so that root "/tmp/h" does not claim
  // "/tmp/h2/dev/fb0".
  if (root.empty() || node.size() <= root.size() || !node.starts_with(root) ||
      node[root.size()] != '/') {
    return {};
  }
  return root + "/.platform" + std::string(node.substr(root.size())) + ".conf";
}

}  // namespace platform
