// The frame-buffer back end: "/dev/graphics/fb0", double-buffered when its memory holds two
// screens, else drawn into a private surface that each flip copies into the memory.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/graphics_backends.h"
#include "platform/device_ioctl.h"
#include "platform/display.h"
#include "platform/handset_root.h"

namespace linecheck {

namespace {

// framebuffer[0] is the first screen of the mapped memory; framebuffer[1] is the second screen
// there, or private_memory when only one fits. draw points at one of these two records, so
// surfaces handed out end with fbdev_exit.
struct FbState {
  int fd = -1;
  // Kept whole after it is read, because each buffer swap hands the full record back to the
  // driver.
  fb_var_screeninfo vi{};
  gr_surface framebuffer[2]{};
  bool double_buffered = false;
  gr_surface* draw = nullptr;
  int displayed_buffer = 0;  // the buffer drawn into next
  void* map = nullptr;
  size_t map_bytes = 0;
  std::vector<unsigned char> private_memory;
};

FbState fb;

// FBIOBLANK takes the mode itself as its argument, not an address, hence the cast. A failure is
// only reported.
void fbdev_blank(gr_backend*, bool blank) {
  const uintptr_t mode = blank ? FB_BLANK_POWERDOWN : FB_BLANK_UNBLANK;
  if (platform::device_ioctl(fb.fd, FBIOBLANK, reinterpret_cast<void*>(mode)) < 0) {
    std::perror("ioctl(): blank");
  }
}

// Shows buffer n: also at the set-up of a single-buffered device (buffer 0), whose flips copy
// into the memory instead.
void set_displayed_framebuffer(unsigned n) {
  if (n > 1) return;
  fb.vi.bits_per_pixel = static_cast<uint32_t>(fb.framebuffer[0].pixel_bytes * 8);
  // Moves the visible window down by whole screens: with 1920 rows, buffer 1 starts at row 1920.
  fb.vi.yoffset = n * static_cast<uint32_t>(fb.framebuffer[0].height);
  if (platform::device_ioctl(fb.fd, FBIOPUT_VSCREENINFO, &fb.vi) < 0) {
    std::perror("active fb swap failed");
  }
  // After showing buffer 0 the next one is 1, and the reverse. With the no-copy flag the index
  // stays on the buffer being shown.
  if (gr_no_copy_on_flip() == 0) fb.displayed_buffer = 1 - static_cast<int>(n);
}

// Only a device that takes 4-byte pixels at full screens is drawn on: anything else would be
// written past its rows or its memory. The surface record keeps its sizes in ints, so a screen
// whose bytes an int cannot hold is refused rather than overflowed.
bool usable(const fb_fix_screeninfo& fi, const fb_var_screeninfo& vi) {
  // Widened before multiplying, as two 32-bit values can overflow 32 bits.
  const uint64_t screen = static_cast<uint64_t>(fi.line_length) * vi.yres;
  return vi.bits_per_pixel == 32 && vi.xres > 0 && vi.yres > 0 &&
         fi.line_length >= static_cast<uint64_t>(vi.xres) * 4 && fi.smem_len >= screen &&
         screen <= INT_MAX;
}

void fbdev_exit(gr_backend*);

// Until the mapping exists, fd is local and each failure closes it by hand. Returns the surface
// for the first frame, or none.
gr_surface* fbdev_init(gr_backend* backend) {
  const std::string path = platform::handset_path("/dev/graphics/fb0");
  const int fd = platform::device_open(path.c_str(), O_RDWR);
  if (fd < 0) {
    std::perror("cannot open fb0");
    return nullptr;
  }
  fb_fix_screeninfo fi{};
  if (platform::device_ioctl(fd, FBIOGET_FSCREENINFO, &fi) < 0 ||
      platform::device_ioctl(fd, FBIOGET_VSCREENINFO, &fb.vi) < 0) {
    std::perror("failed to get fb0 info");
    close(fd);
    return nullptr;
  }
  const fb_var_screeninfo& vi = fb.vi;
  std::printf(
      "fb0 reports (possibly inaccurate):\n"
      "  vi.bits_per_pixel = %d\n"
      "  vi.red.offset   = %3d   .length = %3d\n"
      "  vi.green.offset = %3d   .length = %3d\n"
      "  vi.blue.offset  = %3d   .length = %3d\n",
      vi.bits_per_pixel, vi.red.offset, vi.red.length, vi.green.offset, vi.green.length,
      vi.blue.offset, vi.blue.length);
  std::fflush(stdout);
  if (!usable(fi, vi)) {
    std::fprintf(stderr, "fb0 format not usable: %u bpp, line length %u, memory %u\n",
                 vi.bits_per_pixel, fi.line_length, fi.smem_len);
    close(fd);
    return nullptr;
  }

  void* map = mmap(nullptr, fi.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    std::perror("failed to mmap framebuffer");
    close(fd);
    return nullptr;
  }
  std::memset(map, 0, fi.smem_len);
  // From here on fbdev_exit can undo everything, so a later failure calls it instead of closing by
  // hand.
  fb.fd = fd;
  fb.map = map;
  fb.map_bytes = fi.smem_len;

  gr_surface& buffer0 = fb.framebuffer[0];
  buffer0 = gr_surface{static_cast<int>(vi.xres), static_cast<int>(vi.yres),
                       static_cast<int>(fi.line_length), static_cast<int>(vi.bits_per_pixel / 8),
                       static_cast<unsigned char*>(map)};
  const size_t screen = static_cast<size_t>(buffer0.height) * buffer0.row_bytes;
  std::memset(buffer0.data, 0, screen);

  // A screen of 1920 rows at 4352 bytes is 8,355,840 bytes, so two need 16,711,680. usable has
  // capped screen at INT_MAX, so doubling it fits even a 32-bit size_t.
  if (fi.smem_len >= screen * 2) {
    fb.double_buffered = true;
    fb.framebuffer[1] = buffer0;
    fb.framebuffer[1].data = buffer0.data + screen;
    fb.draw = &fb.framebuffer[1];
  } else {
    fb.double_buffered = false;
    try {
      fb.private_memory.assign(screen, 0);
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "failed to allocate in-memory surface\n");
      fbdev_exit(backend);
      return nullptr;
    }
    // Same geometry as buffer 0, row length included, which lets fbdev_flip copy the screen in one
    // memcpy.
    fb.framebuffer[1] = buffer0;
    fb.framebuffer[1].data = fb.private_memory.data();
    fb.draw = &fb.framebuffer[1];
  }
  std::memset(fb.draw->data, 0, screen);
  // Needs framebuffer[0] filled in, since it takes the pixel size and height from there. It also
  // sets the index for the first flip: buffer 1, the one now drawn into.
  set_displayed_framebuffer(0);
  std::printf("framebuffer: %d (%d x %d)\n", fd, fb.draw->width, fb.draw->height);
  std::fflush(stdout);
  fbdev_blank(backend, true);
  fbdev_blank(backend, false);
  return fb.draw;
}

// Double-buffered, the first flip shows buffer 1 and returns buffer 0, the second the reverse; the
// returned surface still holds what was last drawn into it. Single-buffered, the same private
// surface comes back each time with its content intact.
gr_surface* fbdev_flip(gr_backend*) {
  if (fb.double_buffered) {
    // Saved because set_displayed_framebuffer changes displayed_buffer.
    const int shown = fb.displayed_buffer;
    fb.draw = &fb.framebuffer[gr_no_copy_on_flip() == 0 ? 1 - shown : shown];
    set_displayed_framebuffer(static_cast<unsigned>(shown));
  } else {
    const gr_surface& buffer0 = fb.framebuffer[0];
    std::memcpy(buffer0.data, fb.draw->data,
                static_cast<size_t>(buffer0.height) * buffer0.row_bytes);
    platform::fb_frame_shown(fb.fd);
  }
  return fb.draw;
}

// Works at any stage of the set-up. The reset also frees the private memory, makes a second call
// harmless and lets fbdev_init start afresh.
void fbdev_exit(gr_backend*) {
  if (fb.map != nullptr) munmap(fb.map, fb.map_bytes);
  if (fb.fd >= 0) close(fb.fd);
  fb = FbState{};
}

// The order must follow gr_backend: init and flip have the same type, so swapping them would still
// compile.
gr_backend fbdev_backend{fbdev_init, fbdev_flip, fbdev_blank, fbdev_exit};

}  // namespace

// Never none, as the record is static; whether the device can be used shows only in init.
gr_backend* open_fbdev() { return &fbdev_backend; }

}  // namespace linecheck
