// The ADF stand-in: devices and their one interface and overlay engine, described by
// "/.platform/dev/adf<N>.conf" below the handset root.
#include "platform/adf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/device_description.h"
#include "platform/display.h"
#include "platform/handset_root.h"
#include "platform/injected_failure.h"

namespace {

std::string conf_path(adf_id_t id) {
  return platform::handset_path("/.platform/dev/adf" + std::to_string(id) + ".conf");
}

// Name of a step as the failure list spells it, such as "adf0.post".
std::string step(adf_id_t id, const char* name) { return "adf" + std::to_string(id) + "." + name; }

// Accepts only text that is a decimal number from end to end: an empty string, a sign, a blank,
// trailing characters or a value above 4294967295 all give nullopt.
std::optional<uint32_t> parse_u32(std::string_view text) {
  uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reverses adf_fourcc: the lowest byte is the first character.
std::string format_text(uint32_t format) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((format >> (8 * i)) & 0xFF));
  return s;
}

// The open interfaces, by descriptor, with the object each refers to.
struct OpenInterface {
  adf_id_t device = 0;
  // Device and inode identify the file behind the descriptor, because its number can be given to
  // another file after a close.
  dev_t dev = 0;
  ino_t ino = 0;
  unsigned buffers = 0;  // buffers allocated so far
};
// Guards interfaces and the entries in it.
std::mutex interfaces_mutex;
std::map<int, OpenInterface> interfaces;

// The caller must hold interfaces_mutex and use the pointer only while holding it. Entries outlive
// a close of their descriptor, so a number that now belongs to a different file is rejected by
// comparing device and inode.
OpenInterface* find_interface(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return nullptr;
  const auto it = interfaces.find(fd);
  if (it == interfaces.end() || it->second.dev != st.st_dev || it->second.ino != st.st_ino) {
    return nullptr;
  }
  return &it->second;
}

// Copies the id out, so that the lock is not held while the caller reads files or writes records.
std::optional<adf_id_t> device_of(int fd) {
  std::lock_guard lock(interfaces_mutex);
  const OpenInterface* intf = find_interface(fd);
  if (intf == nullptr) return std::nullopt;
  return intf->device;
}

struct Description {
  uint32_t w = 0;
  uint32_t h = 0;
  // Empty when the line is absent or unreadable, which differs from a stated 0: only then does the
  // allocation compute a pitch from the width.
  std::optional<uint32_t> pitch;
  uint32_t offset = 0;
  std::vector<uint32_t> formats;
};

// Reads the file afresh on each call, so an edit takes effect with the next one. Returns nullopt
// only when there is no readable description; malformed values fall back to defaults.
std::optional<Description> read_description(adf_id_t id) {
  const auto d = platform::read_device_description(conf_path(id));
  if (!d) return std::nullopt;
  Description out;
  if (const auto mode = d->value("mode")) {
    const size_t x = mode->find('x');
    if (x != std::string::npos) {
      const auto w = parse_u32(std::string_view(*mode).substr(0, x));
      const auto h = parse_u32(std::string_view(*mode).substr(x + 1));
      // Both numbers or neither: "1080x" leaves the mode at 0x0.
      if (w && h) {
        out.w = *w;
        out.h = *h;
      }
    }
  }
  if (const auto pitch = d->value("pitch")) out.pitch = parse_u32(*pitch);
  if (const auto offset = d->value("offset")) out.offset = parse_u32(*offset).value_or(0);
  std::string list = d->value("formats").value_or("RX24");
  std::replace(list.begin(), list.end(), ',', ' ');
  size_t pos = 0;
  while (pos < list.size()) {
    // For "RX24,XR24" the first pass takes positions 0 to 4 and the second 5 to 9, where min()
    // replaces npos for the last entry. Doubled separators give empty pieces, and those, like any
    // piece not four characters long, are skipped.
    const size_t end = std::min(list.find(' ', pos), list.size());
    if (end - pos == 4) {
      out.formats.push_back(adf_fourcc(list[pos], list[pos + 1], list[pos + 2], list[pos + 3]));
    }
    pos = end + 1;
  }
  return out;
}

// Returns a descriptor the caller owns, or a negated errno. The description file stands in for
// both the device and its interface.
int open_description(adf_id_t id) {
  const int fd = open(conf_path(id).c_str(), O_RDONLY | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

}  // namespace

int adf_devices(std::vector<adf_id_t>* ids) {
  ids->clear();
  if (const int e = platform::injected_failure("adf_list")) return -e;
  const std::string dir = platform::handset_path("/.platform/dev");
  DIR* d = opendir(dir.c_str());
  // A folder that can't be opened means there are no devices, which is a success with an empty
  // list.
  if (d == nullptr) return 0;
  while (const dirent* entry = readdir(d)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with("adf") || !name.ends_with(".conf")) continue;
    // 3 and 5 are the lengths of "adf" and ".conf": "adf12.conf" has 10 characters, leaving the 2
    // of "12". "adf.conf" leaves none and is skipped.
    if (const auto n = parse_u32(name.substr(3, name.size() - 3 - 5))) ids->push_back(*n);
  }
  closedir(d);
  // readdir gives no particular order.
  std::sort(ids->begin(), ids->end());
  return 0;
}

int adf_device_open(adf_id_t id, int flags, adf_device* dev) {
  (void)flags;
  // Checked before the open, so a listed failure leaves no descriptor behind and *dev untouched.
  if (const int e = platform::injected_failure(step(id, "open"))) return -e;
  const int fd = open_description(id);
  if (fd < 0) return fd;
  dev->id = id;
  dev->fd = fd;
  return 0;
}

// Resetting fd makes a second call do nothing. Interfaces have descriptors of their own and stay
// open.
void adf_device_close(adf_device* dev) {
  if (dev->fd >= 0) close(dev->fd);
  dev->fd = -1;
}

int adf_find_simple_post_configuration(adf_device* dev, const uint32_t* formats, size_t n_formats,
                                       adf_id_t* interface, adf_id_t* overlay_engine) {
  const auto d = read_description(dev->id);
  if (!d) return -ENODEV;
  // One common format is enough. Without one, the two outputs are left as they were.
  for (size_t i = 0; i < n_formats; ++i) {
    if (std::find(d->formats.begin(), d->formats.end(), formats[i]) != d->formats.end()) {
      *interface = 0;
      *overlay_engine = 0;
      return 0;
    }
  }
  return -ENODEV;
}

int adf_device_attach(adf_device* dev, adf_id_t overlay_engine, adf_id_t interface) {
  (void)overlay_engine;
  (void)interface;
  if (const int e = platform::injected_failure(step(dev->id, "attach"))) return -e;
  return 0;
}

int adf_interface_open(adf_device* dev, adf_id_t id, int flags) {
  (void)id;
  (void)flags;
  if (const int e = platform::injected_failure(step(dev->id, "interface"))) return -e;
  const int fd = open_description(dev->id);
  if (fd < 0) return fd;
  struct stat st {};
  fstat(fd, &st);
  std::lock_guard lock(interfaces_mutex);
  // Replaces an old entry under a reused number, so the buffer count starts again at 0.
  interfaces[fd] = OpenInterface{dev->id, st.st_dev, st.st_ino, 0};
  return fd;
}

int adf_get_interface_data(int interface_fd, adf_interface_data* data) {
  const std::optional<adf_id_t> device = device_of(interface_fd);
  if (!device) return -EBADF;
  if (const int e = platform::injected_failure(step(*device, "data"))) return -e;
  const auto d = read_description(*device);
  if (!d) return -ENODEV;
  data->current_mode.hdisplay = d->w;
  data->current_mode.vdisplay = d->h;
  return 0;
}

int adf_interface_simple_buffer_alloc(int interface_fd, uint32_t w, uint32_t h, uint32_t format,
                                      uint32_t* offset, uint32_t* pitch) {
  (void)format;
  adf_id_t device = 0;
  unsigned index = 0;
  {
    std::lock_guard lock(interfaces_mutex);
    OpenInterface* intf = find_interface(interface_fd);
    if (intf == nullptr) return -EBADF;
    device = intf->device;
    // Counted under the lock, so parallel calls get different numbers, and before the failure
    // check, so a failed call uses up its number: with "adf0.buffer0" listed, the first allocation
    // fails and the second asks for "adf0.buffer1".
    index = intf->buffers++;
  }
  const std::string name = "buffer" + std::to_string(index);
  if (const int e = platform::injected_failure(step(device, name.c_str()))) return -e;
  const auto d = read_description(device);
  if (!d) return -ENODEV;
  *pitch = d->pitch.value_or(w * 4);
  *offset = d->offset;
  // With 1080x2340, no stated pitch and offset 0, the pitch is 4320 and the object gets 10108800
  // bytes. The caller owns the descriptor.
  const int fd = memfd_create("adf buffer", MFD_CLOEXEC);
  if (fd < 0) return -errno;
  // At most (2^32 - 1)^2 + 2^32 - 1: no overflow in 64 unsigned bits, but past any file size.
  const uint64_t size = uint64_t{*offset} + uint64_t{h} * *pitch;
  // Keeps the cast to the signed off_t below from changing the value.
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    close(fd);
    return -EFBIG;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // Saved first, because close() may overwrite errno.
    const int e = errno;
    close(fd);
    return -e;
  }
  return fd;
}

int adf_interface_simple_post(int interface_fd, adf_id_t overlay_engine, uint32_t w, uint32_t h,
                              uint32_t format, int buf_fd, uint32_t offset, uint32_t pitch,
                              int acquire_fence) {
  (void)overlay_engine;
  (void)acquire_fence;
  const std::optional<adf_id_t> device = device_of(interface_fd);
  if (!device) return -EBADF;
  if (const int e = platform::injected_failure(step(*device, "post"))) return -e;
  // At most (2^32 - 1)^2 + 2^32 - 1: no overflow in 64 unsigned bits. A frame past the end of
  // the buffer, or larger than this process can map (a 32-bit handset), is refused.
  const uint64_t size = uint64_t{offset} + uint64_t{h} * pitch;
  struct stat st {};
  // The size_t limit also makes the casts for mmap and munmap exact. A buf_fd that fstat rejects
  // gives the same -EINVAL.
  if (size > std::numeric_limits<size_t>::max() || fstat(buf_fd, &st) != 0 ||
      static_cast<uint64_t>(st.st_size) < size) {
    return -EINVAL;
  }
  platform::record_side_effect("display", "adf" + std::to_string(*device) + " post " +
                                              std::to_string(w) + "x" + std::to_string(h) + " " +
                                              format_text(format) +
                                              " pitch=" + std::to_string(pitch));
  // A frame needs 4 bytes per pixel in each row, and mmap refuses a length of 0. If a condition
  // fails or the mapping does, the post still counts and stays recorded; only the picture is left
  // out.
  if (pitch >= uint64_t{w} * 4 && size > 0 && platform::keeping_frames()) {
    // Mapped from the start of the buffer, since mmap takes only page-aligned offsets; the frame's
    // own offset is added to the pointer instead.
    void* map = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, buf_fd, 0);
    if (map != MAP_FAILED) {
      platform::write_frame(static_cast<const uint8_t*>(map) + offset, static_cast<int>(w),
                            static_cast<int>(h), pitch);
      munmap(map, static_cast<size_t>(size));
    }
  }
  // The caller owns the fence and has to close it.
  const int fence = eventfd(0, EFD_CLOEXEC);
  return fence >= 0 ? fence : -errno;
}

int adf_interface_blank(int interface_fd, uint8_t mode) {
  const std::optional<adf_id_t> device = device_of(interface_fd);
  if (!device) return -EBADF;
  // Any mode other than DRM_MODE_DPMS_ON is recorded as off.
  platform::record_side_effect("display", "adf" + std::to_string(*device) + " blank " +
                                              (mode == DRM_MODE_DPMS_ON ? "on" : "off"));
  return 0;
}
