// The frame-buffer stand-in: a regular file is the frame-buffer memory (its size the memory's
// length), described by "xres=", "yres=", "bits_per_pixel=" and "line_length=" lines.
#include <linux/fb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device_requests.h"
#include "platform/device_description.h"
#include "platform/display.h"
#include "platform/handset_root.h"

namespace platform {

namespace {

struct FbGeometry {
  uint32_t xres = 0;
  uint32_t yres = 0;
  uint32_t bits_per_pixel = 0;
  uint32_t line_length = 0;
  uint32_t smem_len = 0;
};

// What a put has changed, per node, for the life of the process.
struct FbState {
  uint32_t yoffset = 0;
  // Taken from the description when state_of first meets the node, and from then on set by puts
  // and pans.
  uint32_t bits_per_pixel = 0;
};

// Guards states. A request holds it to its end, including the writing of a frame, so pans on
// different threads take turns.
std::mutex state_mutex;
std::map<std::string, FbState> states;

// All four numbers must be present; otherwise the result is false and g is left unchanged. The
// memory length is the file's current size.
bool read_geometry(int fd, const std::string& node, FbGeometry& g) {
  const auto d = read_device_description(device_description_path(node));
  if (!d) return false;
  const auto xres = d->number("xres");
  const auto yres = d->number("yres");
  const auto bpp = d->number("bits_per_pixel");
  const auto line = d->number("line_length");
  if (!xres || !yres || !bpp || !line) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  g.xres = static_cast<uint32_t>(*xres);
  g.yres = static_cast<uint32_t>(*yres);
  g.bits_per_pixel = static_cast<uint32_t>(*bpp);
  g.line_length = static_cast<uint32_t>(*line);
  g.smem_len = static_cast<uint32_t>(st.st_size);
  return true;
}

std::string node_name(const std::string& node) {
  const size_t slash = node.rfind('/');
  return slash == std::string::npos ? node : node.substr(slash + 1);
}

// The caller must hold state_mutex. Only a new entry takes its depth from the description, so a
// depth set by a put survives later calls. The reference stays valid because a map doesn't move
// its entries and nothing here erases them.
FbState& state_of(const std::string& node, const FbGeometry& g) {
  auto [it, added] = states.try_emplace(node);
  if (added) it->second.bits_per_pixel = g.bits_per_pixel;
  return it->second;
}

// Writes the shown rows (yres rows from yoffset) of a 32-bit frame buffer as a frame.
void write_shown_frame(int fd, const FbGeometry& g, const FbState& state) {
  // write_frame reads 4-byte pixels, so other depths, and rows too short for xres of them, produce
  // no frame.
  if (state.bits_per_pixel != 32 || g.line_length < g.xres * 4 || !keeping_frames()) return;
  std::vector<uint8_t> shown(static_cast<size_t>(g.yres) * g.line_length);
  // Row yoffset begins yoffset × line_length bytes into the file. pread leaves the descriptor's
  // position alone, and a short read drops the frame rather than showing a partial one.
  const off_t start = static_cast<off_t>(state.yoffset) * g.line_length;
  if (pread(fd, shown.data(), shown.size(), start) != static_cast<ssize_t>(shown.size())) return;
  write_frame(shown.data(), static_cast<int>(g.xres), static_cast<int>(g.yres), g.line_length);
}

int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

int fb_request(int fd, const std::string& node, unsigned long request, void* arg) {
  FbGeometry g;
  // A node without a complete frame-buffer description answers like a device that doesn't know the
  // request.
  if (!read_geometry(fd, node, g)) return fail(ENOTTY);
  std::lock_guard lock(state_mutex);
  FbState& state = state_of(node, g);

  switch (request) {
    case FBIOGET_FSCREENINFO: {
      fb_fix_screeninfo fix{};
      std::strncpy(fix.id, "handset fb", sizeof(fix.id));
      fix.smem_len = g.smem_len;
      fix.type = FB_TYPE_PACKED_PIXELS;
      fix.visual = FB_VISUAL_TRUECOLOR;
      fix.line_length = g.line_length;
      std::memcpy(arg, &fix, sizeof(fix));
      return 0;
    }
    case FBIOGET_VSCREENINFO: {
      fb_var_screeninfo var{};
      var.xres = g.xres;
      var.yres = g.yres;
      var.xres_virtual = g.xres;
      // The rows that fit into the memory: 20217600 bytes with 4320 per row give 4680, two screens
      // of 2340. The test avoids a division by zero.
      var.yres_virtual = g.line_length != 0 ? g.smem_len / g.line_length : g.yres;
      var.yoffset = state.yoffset;
      var.bits_per_pixel = state.bits_per_pixel;
      // Offset and length in bits: red, green and blue are bytes 0, 1 and 2 of a pixel, the order
      // in which write_frame takes them.
      var.red = {0, 8, 0};
      var.green = {8, 8, 0};
      var.blue = {16, 8, 0};
      std::memcpy(arg, &var, sizeof(var));
      return 0;
    }
    // Both requests act alike: of the caller's structure only yoffset and bits_per_pixel are used.
    case FBIOPUT_VSCREENINFO:
    case FBIOPAN_DISPLAY: {
      fb_var_screeninfo var{};
      std::memcpy(&var, arg, sizeof(var));
      // The end of the last shown row, computed in 64 bits so that a huge yoffset can't wrap
      // around. With 2340 rows of 4320 bytes in 20217600 bytes, yoffset 2340 ends exactly at the
      // limit and passes, while 2341 is refused with the state unchanged.
      const uint64_t end = (static_cast<uint64_t>(var.yoffset) + g.yres) * g.line_length;
      if (end > g.smem_len) return fail(EINVAL);
      state.yoffset = var.yoffset;
      state.bits_per_pixel = var.bits_per_pixel;
      record_side_effect("display", node_name(node) + " pan " + std::to_string(var.yoffset) + " " +
                                        std::to_string(var.bits_per_pixel));
      write_shown_frame(fd, g, state);
      return 0;
    }
    case FBIOBLANK:
      // This request passes its number in place of a pointer, so arg is printed and not
      // dereferenced.
      record_side_effect("display", node_name(node) + " blank " +
                                        std::to_string(reinterpret_cast<uintptr_t>(arg)));
      return 0;
    default:
      return fail(ENOTTY);
  }
}

// Shows the rows at the offset of the last accepted put or pan, or from row 0 before any. A
// descriptor without a node or a usable description is ignored silently, as there is no result to
// report it.
void fb_frame_shown(int fd) {
  const std::string node = device_path(fd);
  FbGeometry g;
  if (node.empty() || !read_geometry(fd, node, g)) return;
  std::lock_guard lock(state_mutex);
  write_shown_frame(fd, g, state_of(node, g));
}

}  // namespace platform
