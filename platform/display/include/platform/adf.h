// The ADF display interface: devices, interfaces, overlay engines, simple buffers and posts.
//
// On this host ADF device N is described by "/.platform/dev/adf<N>.conf" below the handset root:
// "mode=<w>x<h>", "pitch=", "offset=" and "formats=" (four-character formats such as RX24,
// separated by commas or blanks). Each device has one interface (id 0) and one overlay engine
// (id 0) that accepts the listed formats. Steps named in "/.platform/fail" fail: "adf_list",
// "adf<N>.open", ".attach", ".interface", ".data", ".buffer0", ".buffer1" (the first and second
// buffer of an interface) and ".post". Buffers are memory objects of offset + h × pitch bytes;
// a post records "adf<N> post <w>x<h> <format> pitch=<p>" in "/.platform/display" and returns
// an event descriptor as release fence; blanking records "adf<N> blank off|on".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using adf_id_t = uint32_t;

struct adf_device {
  adf_id_t id = 0;
  int fd = -1;
};

// The current display mode of an interface.
struct adf_mode {
  uint32_t hdisplay = 0;
  uint32_t vdisplay = 0;
};

struct adf_interface_data {
  adf_mode current_mode;
};

// Display power states for adf_interface_blank.
constexpr uint8_t DRM_MODE_DPMS_ON = 0;
constexpr uint8_t DRM_MODE_DPMS_OFF = 3;

// A four-character format code ("RX24") as the display interface numbers it.
constexpr uint32_t adf_fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// Results are 0 (or a descriptor) on success and a negated errno on failure.
int adf_devices(std::vector<adf_id_t>* ids);
int adf_device_open(adf_id_t id, int flags, adf_device* dev);
void adf_device_close(adf_device* dev);
// Finds an interface and an overlay engine that take one of the formats for a simple post.
int adf_find_simple_post_configuration(adf_device* dev, const uint32_t* formats, size_t n_formats,
                                       adf_id_t* interface, adf_id_t* overlay_engine);
int adf_device_attach(adf_device* dev, adf_id_t overlay_engine, adf_id_t interface);
int adf_interface_open(adf_device* dev, adf_id_t id, int flags);
int adf_get_interface_data(int interface_fd, adf_interface_data* data);
// A buffer for the interface's screen: its descriptor, with its offset and pitch.
int adf_interface_simple_buffer_alloc(int interface_fd, uint32_t w, uint32_t h, uint32_t format,
                                      uint32_t* offset, uint32_t* pitch);
// Posts a buffer; returns the release fence's descriptor.
int adf_interface_simple_post(int interface_fd, adf_id_t overlay_engine, uint32_t w, uint32_t h,
                              uint32_t format, int buf_fd, uint32_t offset, uint32_t pitch,
                              int acquire_fence);
int adf_interface_blank(int interface_fd, uint8_t mode);
