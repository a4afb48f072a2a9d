// The ADF stand-in as a display program sees it: devices listed and opened from their
// descriptions, buffers of the described layout, posts and blanking recorded, and each step
// failing when a test lists it.
#include "platform/adf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "htest/display.h"
#include "htest/handset_root.h"

namespace {

const uint32_t kRX24 = adf_fourcc('R', 'X', '2', '4');
const uint32_t kXB24 = adf_fourcc('X', 'B', '2', '4');
const uint32_t kAB24 = adf_fourcc('A', 'B', '2', '4');

// Gives -1 when fstat fails, which matches no expected size.
off_t file_size(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// TearDown closes dev after every test, even where the test never opened it or has closed it
// already, so adf_device_close has to accept both states.
class Adf : public htest::HandsetTest {
 protected:
  void TearDown() override { adf_device_close(&dev); }

  // Opens device n and its interface 0.
  void open_interface(adf_id_t n = 0) {
    // A failed ASSERT leaves only this helper, so tests call it inside ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_EQ(adf_device_open(n, O_RDWR, &dev), 0);
    ASSERT_EQ(adf_device_attach(&dev, 0, 0), 0);
    interface.reset(adf_interface_open(&dev, 0, O_RDWR));
    ASSERT_TRUE(interface.valid());
  }

  adf_device dev;
  base::unique_fd interface;
};

TEST_F(Adf, ListsTheDescribedDevicesInAscendingOrder) {
  // Starts with an entry in it, so the empty result shows that the call clears the list rather
  // than adding to it.
  std::vector<adf_id_t> ids{7};
  EXPECT_EQ(adf_devices(&ids), 0);  // no descriptions at all
  EXPECT_TRUE(ids.empty());

  // Made neither in order nor in reverse order: a directory lists them in an order of its own.
  for (const char* name : {"adf7.conf", "adf2.conf", "adf11.conf", "adf0.conf", "adf10.conf",
                           "adf1.conf", "adf.conf", "adfx.conf", "adf-1.conf", "adf3.txt",
                           "graphics/fb0.conf"}) {
    root.write_file(std::string("/.platform/dev/") + name, "mode=8x4\n");
  }
  EXPECT_EQ(adf_devices(&ids), 0);
  // The order is by number and not by text, which would put 10 and 11 before 2. Names without a
  // plain number, with another ending or in a subfolder are left out.
  EXPECT_EQ(ids, (std::vector<adf_id_t>{0, 1, 2, 7, 10, 11}));

  root.write_file("/.platform/fail", "adf_list EACCES\n");
  // ids still holds the six numbers from the call before; a failing call must empty it too.
  EXPECT_EQ(adf_devices(&ids), -EACCES);
  EXPECT_TRUE(ids.empty());
}

TEST_F(Adf, ADeviceHasTheDescribedModeAndTakesTheDescribedFormats) {
  EXPECT_EQ(adf_device_open(1, O_RDWR, &dev), -ENOENT);  // not described
  root.write_file("/.platform/dev/adf1.conf", "mode=720x1280\nformats=XB24, RX24\n");
  ASSERT_NO_FATAL_FAILURE(open_interface(1));
  EXPECT_EQ(dev.id, 1u);

  // 9 is neither expected value, so the zeros below must have been written by the call.
  adf_id_t intf = 9, engine = 9;
  const uint32_t wanted[] = {kAB24, kRX24};
  // One match among the wanted formats is enough: AB24 is not described, RX24 is. With a count of
  // 1 the call further down sees AB24 alone and finds nothing. RX24 also stands after a comma and
  // a space, so the list is read past the blank.
  EXPECT_EQ(adf_find_simple_post_configuration(&dev, wanted, 2, &intf, &engine), 0);
  EXPECT_EQ(intf, 0u);
  EXPECT_EQ(engine, 0u);
  EXPECT_EQ(adf_find_simple_post_configuration(&dev, wanted, 1, &intf, &engine), -ENODEV);

  adf_interface_data data;
  ASSERT_EQ(adf_get_interface_data(interface.get(), &data), 0);
  EXPECT_EQ(data.current_mode.hdisplay, 720u);
  EXPECT_EQ(data.current_mode.vdisplay, 1280u);
  EXPECT_EQ(adf_get_interface_data(dev.fd, &data), -EBADF);  // a device is not an interface

  // Without "formats=" a device takes RX24 alone.
  adf_device plain;
  root.write_file("/.platform/dev/adf2.conf", "mode=8x4\n");
  ASSERT_EQ(adf_device_open(2, O_RDWR, &plain), 0);
  // Two lists of one format each, so that each lookup tests a single format against the default.
  const uint32_t rx24[] = {kRX24}, xb24[] = {kXB24};
  EXPECT_EQ(adf_find_simple_post_configuration(&plain, rx24, 1, &intf, &engine), 0);
  EXPECT_EQ(adf_find_simple_post_configuration(&plain, xb24, 1, &intf, &engine), -ENODEV);
  adf_device_close(&plain);
}

TEST_F(Adf, BuffersHoldTheOffsetAndTheRowsAtThePitch) {
  struct Case {
    const char* description;
    uint32_t w, h;
    int result;  // 0, or the negated errno of the allocation
    uint32_t offset, pitch;
    off_t size;
  };
  // The size is offset + pitch × height: 64 + 40 × 4 = 224 in the third case. Without "pitch=" the
  // pitch is 4 bytes times the asked width, so 10 pixels give 40 although the mode is 8 wide. In
  // the last case the sum is 2^64 - 2^32, more than a signed 64-bit file size can hold, hence
  // -EFBIG.
  const Case cases[] = {
      {"mode=8x4\n", 8, 4, 0, 0, 32, 128},
      {"mode=8x4\n", 10, 3, 0, 0, 40, 120},  // the pitch follows the asked width
      {"mode=8x4\npitch=40\noffset=64\n", 8, 4, 0, 64, 40, 224},
      {"mode=8x4\npitch=4294967295\noffset=4294967295\n", 8, 4294967295u, -EFBIG, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    root.write_file("/.platform/dev/adf0.conf", c.description);
    ASSERT_NO_FATAL_FAILURE(open_interface());
    // 7 is no expected offset or pitch, so a value the call left unset would show.
    uint32_t offset = 7, pitch = 7;
    base::unique_fd buffer(
        adf_interface_simple_buffer_alloc(interface.get(), c.w, c.h, kRX24, &offset, &pitch));
    if (c.result != 0) {
      // The allocation returns its negated errno in place of a descriptor, and unique_fd hands
      // that value back unchanged.
      EXPECT_EQ(buffer.get(), c.result);
    } else {
      ASSERT_TRUE(buffer.valid());
      EXPECT_EQ(offset, c.offset);
      EXPECT_EQ(pitch, c.pitch);
      EXPECT_EQ(file_size(buffer.get()), c.size);
    }
    // Both are closed so that the next round opens the device anew under its own description.
    interface.reset();
    adf_device_close(&dev);
  }
}

TEST_F(Adf, AListedBufferFailsInItsTurn) {
  root.write_file("/.platform/dev/adf0.conf", "mode=8x4\n");
  // Buffers are counted from 0, so buffer1 is the second allocation. The failed one counts as
  // well: otherwise the third call would be buffer1 again and fail too.
  root.write_file("/.platform/fail", "adf0.buffer1 ENOMEM\n");
  ASSERT_NO_FATAL_FAILURE(open_interface());
  uint32_t offset = 0, pitch = 0;
  base::unique_fd first(
      adf_interface_simple_buffer_alloc(interface.get(), 8, 4, kRX24, &offset, &pitch));
  EXPECT_TRUE(first.valid());
  EXPECT_EQ(adf_interface_simple_buffer_alloc(interface.get(), 8, 4, kRX24, &offset, &pitch),
            -ENOMEM);
  base::unique_fd third(
      adf_interface_simple_buffer_alloc(interface.get(), 8, 4, kRX24, &offset, &pitch));
  EXPECT_TRUE(third.valid());
  EXPECT_EQ(adf_interface_simple_buffer_alloc(dev.fd, 8, 4, kRX24, &offset, &pitch), -EBADF);
}

TEST_F(Adf, PostsAndBlankingAreRecordedAndAPostGivesAReleaseFence) {
  root.write_file("/.platform/dev/adf0.conf", "mode=4x2\n");
  ASSERT_NO_FATAL_FAILURE(open_interface());
  uint32_t offset = 0, pitch = 0;
  base::unique_fd buffer(
      adf_interface_simple_buffer_alloc(interface.get(), 4, 2, kRX24, &offset, &pitch));
  ASSERT_TRUE(buffer.valid());

  base::unique_fd fence(adf_interface_simple_post(interface.get(), 0, 4, 2, kRX24, buffer.get(),
                                                  offset, pitch, -1));
  ASSERT_TRUE(fence.valid());
  // readlink adds no terminator; the zeroed array and the byte held back from its length provide
  // one.
  char link[64] = {};
  const std::string fd_path = "/proc/self/fd/" + std::to_string(fence.get());
  ASSERT_GT(readlink(fd_path.c_str(), link, sizeof link - 1), 0);
  // The fence is a real descriptor of its own, an eventfd, which the caller owns and closes.
  EXPECT_STREQ(link, "anon_inode:[eventfd]");
  EXPECT_EQ(adf_interface_blank(interface.get(), DRM_MODE_DPMS_OFF), 0);
  // The buffer holds 2 rows of 16 bytes, 32 in all, so the post below at offset 1 would need 33.
  EXPECT_EQ(adf_interface_blank(interface.get(), DRM_MODE_DPMS_ON), 0);

  // Refused, and not recorded: a frame one byte past the buffer, no interface, a listed post.
  EXPECT_EQ(adf_interface_simple_post(interface.get(), 0, 4, 2, kRX24, buffer.get(), offset + 1,
                                      pitch, -1),
            -EINVAL);
  EXPECT_EQ(adf_interface_simple_post(dev.fd, 0, 4, 2, kRX24, buffer.get(), offset, pitch, -1),
            -EBADF);
  EXPECT_EQ(adf_interface_blank(dev.fd, DRM_MODE_DPMS_OFF), -EBADF);
  root.write_file("/.platform/fail", "adf0.post EIO\n");
  EXPECT_EQ(adf_interface_simple_post(interface.get(), 0, 4, 2, kRX24, buffer.get(), offset,
                                      pitch, -1),
            -EIO);

  // The exact list also proves that the four refused posts and blanks left no record.
  EXPECT_EQ(root.records("display"),
            (std::vector<std::string>{"adf0 post 4x2 RX24 pitch=16", "adf0 blank off",
                                      "adf0 blank on"}));
}

// Frame sizes are worked out without wrapping in 32 bits (the handset's word size): a frame
// that only seems to fit its buffer after a wrap is refused, and a pitch shorter than the width
// (once the width is counted in bytes) keeps no picture.
TEST_F(Adf, PostedFramesThatOnlyFitAfterAWrapAreRefused) {
  htest::Display display{root};
  display.keep_frames();
  root.write_file("/.platform/dev/adf0.conf", "mode=4x2\n");
  ASSERT_NO_FATAL_FAILURE(open_interface());
  struct Case {
    const char* what;
    uint32_t w, h, offset, pitch;
    off_t buffer_size;
    bool posted;
  };
  // Seen in 32 bits, the second frame's size would be 0 and the third's 16, both within a 16-byte
  // buffer. The last frame needs only its single 4-byte pitch and so fits and is posted, but its
  // row of 2^32 + 4 bytes would wrap to 4 and seem to match that pitch.
  const Case cases[] = {
      {"a sound frame", 4, 2, 0, 16, 32, true},
      {"2 rows of 2^31 bytes: 2^32", 4, 2, 0, 0x80000000u, 16, false},
      {"65536 rows of 65536 bytes after 16: 2^32 + 16", 4, 65536, 16, 65536, 16, false},
      {"a width of 2^30 + 1 pixels: 2^32 + 4 bytes a row", 0x40000001u, 1, 0, 4, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made directly and not by the ADF allocation, so that the buffer's size can disagree with the
    // frame posted from it.
    base::unique_fd buffer(memfd_create("buffer", MFD_CLOEXEC));
    ASSERT_EQ(ftruncate(buffer.get(), c.buffer_size), 0);
    base::unique_fd fence(adf_interface_simple_post(interface.get(), 0, c.w, c.h, kRX24,
                                                    buffer.get(), c.offset, c.pitch, -1));
    if (c.posted) {
      EXPECT_TRUE(fence.valid());
    } else {
      EXPECT_EQ(fence.get(), -EINVAL);
    }
  }
  EXPECT_EQ(root.records("display"),
            (std::vector<std::string>{"adf0 post 4x2 RX24 pitch=16",
                                      "adf0 post 1073741825x1 RX24 pitch=4"}));
  // Two posts are recorded but one picture is kept: the frame whose pitch is shorter than its row
  // is accepted without being read as pixels.
  EXPECT_EQ(display.frame_files().size(), 1u);  // the sound frame's
}

TEST_F(Adf, EachListedStepFailsWithItsErrno) {
  struct Case {
    const char* fail;
    const char* step;  // the step that fails ("" when all pass)
    int result;
  };
  const Case cases[] = {
      {"adf0.open EACCES", "open", -EACCES},
      {"adf0.attach EALREADY", "attach", -EALREADY},
      {"adf0.interface ENODEV", "interface", -ENODEV},
      {"adf0.data", "data", -EIO},  // no errno named
      {"adf1.attach EALREADY", "", 0},  // another device's step
  };
  root.write_file("/.platform/dev/adf0.conf", "mode=8x4\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    // Replaces the list in each round, so exactly one step is listed at a time.
    root.write_file("/.platform/fail", std::string(c.fail) + "\n");
    std::string step;
    int result = 0;
    adf_device device;
    base::unique_fd intf;
    adf_interface_data data;
    // The chain stops at the first step that fails and names it; step stays empty and result 0
    // when all four pass.
    if ((result = adf_device_open(0, O_RDWR, &device)) != 0) {
      step = "open";
    } else if ((result = adf_device_attach(&device, 0, 0)) != 0) {
      step = "attach";
    } else if (intf.reset(adf_interface_open(&device, 0, O_RDWR)); !intf.valid()) {
      step = "interface";
      // The negated errno sits in intf as an invalid descriptor; release takes it out as the
      // result.
      result = intf.release();
    } else if ((result = adf_get_interface_data(intf.get(), &data)) != 0) {
      step = "data";
    }
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(result, c.result);
    // Runs in each round, also after a failed open, so the close must cope with a device that
    // never opened.
    adf_device_close(&device);
  }
}

}  // namespace
