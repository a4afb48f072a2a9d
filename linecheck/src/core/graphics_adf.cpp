// The ADF back end: the first device whose interface takes RX24 for a simple post, two
// buffers posted in turn (one when the second cannot be had), drawn through a private shadow
// that is posted turned by 180° when the display is mounted upside down.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/graphics_backends.h"
#include "core/log.h"
#include "platform/adf.h"

namespace linecheck {

namespace {

// One posted buffer with its shadow. Both records have the same width, height and pitch, but
// base.data points into the mapped memory and shadow.data into shadow_memory. A copy of this
// struct would keep a shadow.data pointing at the source's vector, so surfaces are filled in
// place.
struct adf_surface_pdata {
  gr_surface base{};
  gr_surface shadow{};
  std::vector<unsigned char> shadow_memory;
  // -1 stands for no buffer, as a null map stands for no mapping; release_surface goes by both.
  int fd = -1;
  uint32_t offset = 0;
  uint32_t pitch = 0;
  void* map = nullptr;
  size_t map_bytes = 0;
};

// Derives from gr_backend, so the pointer passed to the four operations leads straight to this
// state. intf_fd is -1 again after a failed device set-up, which is how adf_init knows to try the
// next device.
struct adf_pdata : gr_backend {
  int intf_fd = -1;
  adf_id_t eng_id = 0;
  adf_id_t intf_id = 0;
  uint32_t format = 0;
  // Index of the surface being drawn, which the next flip posts. It advances modulo n_surfaces, so
  // a flip needs an adf_init that succeeded and left 1 or 2 there.
  unsigned current_surface = 0;
  unsigned n_surfaces = 0;
  adf_surface_pdata surfaces[2];
};

// The one ADF back end, made by open_adf and freed by its exit.
std::unique_ptr<adf_pdata> adf_backend;

// The downcast holds because open_adf installs these operations on an adf_pdata only.
adf_pdata* state(gr_backend* backend) { return static_cast<adf_pdata*>(backend); }

// Picks the memory the drawing layer writes to: the shadow at rotation 2, else the mapped buffer
// itself, also while the rotation is still unknown (-1).
gr_surface* shown_surface(adf_surface_pdata& surf) {
  return gr_initRotate() == 2 ? &surf.shadow : &surf.base;
}

// Copes with a half-built surface, and the reset at the end makes a second call do nothing.
void release_surface(adf_surface_pdata& surf) {
  if (surf.map != nullptr) munmap(surf.map, surf.map_bytes);
  if (surf.fd >= 0) close(surf.fd);
  surf = adf_surface_pdata{};
}

// Returns 0 with the buffer allocated and mapped, or a negative error with nothing left held in
// surf.
int adf_surface_init(adf_pdata* pdata, const adf_mode& mode, adf_surface_pdata* surf) {
  FLOG("%s: adf_ui_init pdata->intf_fd = %d, mode->hdisplay = %d, mode->vdisplay = %d~\n",
       pdata->intf_fd, mode.hdisplay, mode.vdisplay);
  surf->fd = adf_interface_simple_buffer_alloc(pdata->intf_fd, mode.hdisplay, mode.vdisplay,
                                               pdata->format, &surf->offset, &surf->pitch);
  FLOG("%s: adf_ui_init surf->fd = %d, surf->offset = %d, surf->pitch = %d!\n", surf->fd,
       surf->offset, surf->pitch);
  // The allocation reports its error in place of a descriptor; fd goes back to -1 so that the
  // error is not later taken for one.
  if (surf->fd < 0) {
    const int err = surf->fd;
    surf->fd = -1;
    return err;
  }
  const int pixel_bytes = pdata->format == adf_fourcc('R', 'G', '1', '6') ? 2 : 4;
  // Pixels are written 4 bytes apart: a narrower row would be written past. The surface
  // record keeps its sizes in ints, so a buffer whose bytes (rows × pitch) an int cannot hold
  // is refused rather than overflowed.
  const uint64_t bytes = uint64_t{mode.vdisplay} * surf->pitch;
  // For example, 1080 columns need a pitch of at least 4320; with a pitch of 4352 and 1920 rows
  // the buffer is 8,355,840 bytes, well within an int.
  if (mode.hdisplay == 0 || mode.vdisplay == 0 || pixel_bytes != 4 ||
      surf->pitch < uint64_t{mode.hdisplay} * 4 || bytes > INT_MAX) {
    release_surface(*surf);
    return -EINVAL;
  }
  surf->base = gr_surface{static_cast<int>(mode.hdisplay), static_cast<int>(mode.vdisplay),
                          static_cast<int>(surf->pitch), pixel_bytes, nullptr};
  surf->shadow = surf->base;
  try {
    surf->shadow_memory.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    release_surface(*surf);
    return -ENOMEM;
  }
  // Taken after assign, which allocates the memory.
  surf->shadow.data = surf->shadow_memory.data();
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, surf->fd, surf->offset);
  if (map == MAP_FAILED) {
    // errno is saved first, since the munmap or close in release_surface may change it.
    const int err = -errno;
    release_surface(*surf);
    return err;
  }
  surf->map = map;
  surf->map_bytes = bytes;
  surf->base.data = static_cast<unsigned char*>(map);
  return 0;
}

// The first surface is required, the second optional: with one, the index in adf_flip stays at (0
// + 1) % 1 = 0 and each frame is drawn into the posted buffer.
int adf_interface_init(adf_pdata* pdata) {
  adf_interface_data intf_data{};
  int err = adf_get_interface_data(pdata->intf_fd, &intf_data);
  if (err < 0) return err;
  err = adf_surface_init(pdata, intf_data.current_mode, &pdata->surfaces[0]);
  if (err < 0) {
    std::fprintf(stderr, "allocating surface 0 failed: %s\n", std::strerror(-err));
    return err;
  }
  err = adf_surface_init(pdata, intf_data.current_mode, &pdata->surfaces[1]);
  if (err < 0) {
    std::fprintf(stderr, "allocating surface 1 failed: %s\n", std::strerror(-err));
    pdata->surfaces[1] = adf_surface_pdata{};
    pdata->n_surfaces = 1;
  } else {
    pdata->n_surfaces = 2;
  }
  return 0;
}

// Finds an engine and interface for the one format asked for, attaches them, opens the interface
// and allocates its surfaces. Any failure leaves intf_fd at -1.
int adf_device_init(adf_pdata* pdata, adf_device* dev) {
  int err =
      adf_find_simple_post_configuration(dev, &pdata->format, 1, &pdata->intf_id, &pdata->eng_id);
  if (err < 0) return err;
  err = adf_device_attach(dev, pdata->eng_id, pdata->intf_id);
  // -EALREADY means the two are attached already, which serves as well as a new attachment.
  if (err < 0 && err != -EALREADY) return err;
  pdata->intf_fd = adf_interface_open(dev, pdata->intf_id, O_RDWR);
  if (pdata->intf_fd < 0) {
    err = pdata->intf_fd;
    pdata->intf_fd = -1;
    return err;
  }
  err = adf_interface_init(pdata);
  if (err < 0) {
    release_surface(pdata->surfaces[0]);
    release_surface(pdata->surfaces[1]);
    close(pdata->intf_fd);
    pdata->intf_fd = -1;
  }
  return err;
}

void adf_blank(gr_backend* backend, bool blank) {
  adf_interface_blank(state(backend)->intf_fd, blank ? DRM_MODE_DPMS_OFF : DRM_MODE_DPMS_ON);
}

// The format must be set before the search, because adf_device_init looks for a configuration that
// takes it.
gr_surface* adf_init(gr_backend* backend) {
  adf_pdata* pdata = state(backend);
  pdata->format = adf_fourcc('R', 'X', '2', '4');
  std::vector<adf_id_t> dev_ids;
  const int listed = adf_devices(&dev_ids);
  FLOG("%s: adf_ui_init n_dev_ids = %d\n", static_cast<int>(dev_ids.size()));
  if (listed < 0) {
    std::fprintf(stderr, "enumerating adf devices failed: %s\n", std::strerror(-listed));
    FLOG("%s: adf_ui_init enumerating adf devices failed: %s\n\n", std::strerror(-listed));
    return nullptr;
  }
  if (dev_ids.empty()) return nullptr;

  // Ends at the first device that leaves an open interface; a device that fails is reported and
  // passed over.
  for (size_t i = 0; i < dev_ids.size() && pdata->intf_fd < 0; ++i) {
    adf_device dev;
    int err = adf_device_open(dev_ids[i], O_RDWR, &dev);
    if (err < 0) {
      std::fprintf(stderr, "opening adf device %u failed: %s\n", dev_ids[i], std::strerror(-err));
      FLOG("%s: adf_ui_init opening adf device %u failed: %s\n\n", dev_ids[i], std::strerror(-err));
      continue;
    }
    err = adf_device_init(pdata, &dev);
    if (err < 0) {
      std::fprintf(stderr, "initializing adf device %u failed: %s\n", dev_ids[i],
                   std::strerror(-err));
      FLOG("%s: adf_ui_init initializing adf device %u failed: %s\n\n", dev_ids[i],
           std::strerror(-err));
    }
    // Closed on success too: blanking and posting need only intf_fd.
    adf_device_close(&dev);
  }
  if (pdata->intf_fd < 0) return nullptr;

  // The request for on has to come last, or the display would stay dark.
  adf_blank(backend, true);
  adf_blank(backend, false);
  return shown_surface(pdata->surfaces[0]);
}

// Copies the shadow into the posted buffer turned by 180°: the last pixel of the last row
// first, each pixel's four bytes in their order.
void rotate_into(const gr_surface& from, gr_surface& to) {
  for (int y = 0; y < from.height; ++y) {
    const uint32_t* src =
        reinterpret_cast<const uint32_t*>(from.data + static_cast<size_t>(y) * from.row_bytes);
    // On a 1080 × 1920 surface, pixel (0, 0) lands in row 1919, column 1079. Columns are counted
    // from the width, not the pitch, so padding at the row ends is left alone.
    unsigned char* dst_row = to.data + static_cast<size_t>(to.height - 1 - y) * to.row_bytes;
    for (int x = 0; x < from.width; ++x) {
      std::memcpy(dst_row + static_cast<size_t>(from.width - 1 - x) * 4, src + x, 4);
    }
  }
}

// Posts the current surface and returns the one for the next frame. The turned copy must be
// finished before the post, as the post shows base.
gr_surface* adf_flip(gr_backend* backend) {
  adf_pdata* pdata = state(backend);
  adf_surface_pdata& surf = pdata->surfaces[pdata->current_surface];
  if (gr_initRotate() == 2) rotate_into(surf.shadow, surf.base);
  const int fence = adf_interface_simple_post(
      pdata->intf_fd, pdata->eng_id, static_cast<uint32_t>(surf.base.width),
      static_cast<uint32_t>(surf.base.height), pdata->format, surf.fd, surf.offset, surf.pitch, -1);
  // The post hands back a descriptor that nobody waits on; left open, it would cost one descriptor
  // per frame.
  if (fence >= 0) close(fence);
  // With two surfaces the index runs 0, 1, 0; with the no-copy flag it stays, so drawing goes on
  // in the surface just posted.
  if (gr_no_copy_on_flip() == 0) {
    pdata->current_surface = (pdata->current_surface + 1) % pdata->n_surfaces;
  }
  return shown_surface(pdata->surfaces[pdata->current_surface]);
}

void adf_exit(gr_backend* backend) {
  adf_pdata* pdata = state(backend);
  for (adf_surface_pdata& surf : pdata->surfaces) release_surface(surf);
  if (pdata->intf_fd >= 0) close(pdata->intf_fd);
  // Frees the object that backend points to, so this comes last and the caller's pointer is dead
  // afterwards.
  if (adf_backend.get() == pdata) adf_backend.reset();
}

}  // namespace

// Only allocates and fills in the operations; no device is touched until init runs.
gr_backend* open_adf() {
  adf_pdata* pdata = nullptr;
  try {
    adf_backend = std::make_unique<adf_pdata>();
    pdata = adf_backend.get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  pdata->init = adf_init;
  pdata->flip = adf_flip;
  pdata->blank = adf_blank;
  pdata->exit = adf_exit;
  return pdata;
}

}  // namespace linecheck
