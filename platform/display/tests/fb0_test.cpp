// The frame-buffer stand-in: fb0's requests answered from its description and its memory file.
#include "platform/device_ioctl.h"
#include "platform/handset_root.h"

#include "base/unique_fd.h"
#include "htest/handset_root.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fb.h>
#include <string>
#include <unistd.h>
#include <vector>

// Each test starts from a fresh handset root. open_fb writes the memory file and its description
// before opening, so the requests have both to answer from.
class FrameBufferRequests : public htest::HandsetTest {
 protected:
  // A 4 × 3 screen of 32 bits, two screens of memory.
  base::unique_fd open_fb(size_t bytes = 4 * 4 * 3 * 2) {
    root.write_file("/dev/graphics/fb0", std::string(bytes, '\0'));
    root.write_file("/.platform/dev/graphics/fb0.conf",
                    "xres=4\nyres=3\nbits_per_pixel=32\nline_length=16\n");
    return base::unique_fd(
        platform::device_open(root.path("/dev/graphics/fb0").c_str(), O_RDWR));
  }
};

TEST_F(FrameBufferRequests, ScreenInformationComesFromTheDescriptionAndTheFile) {
  base::unique_fd fd = open_fb();
  fb_fix_screeninfo fix{};
  ASSERT_EQ(platform::device_ioctl(fd.get(), FBIOGET_FSCREENINFO, &fix), 0);
  // The memory length is the size of the file, 4 bytes × 4 × 3 pixels × 2 screens = 96; the
  // description does not give it.
  EXPECT_EQ(fix.smem_len, 96u);
  EXPECT_EQ(fix.line_length, 16u);
  fb_var_screeninfo var{};
  ASSERT_EQ(platform::device_ioctl(fd.get(), FBIOGET_VSCREENINFO, &var), 0);
  EXPECT_EQ(var.xres, 4u);
  EXPECT_EQ(var.yres, 3u);
  EXPECT_EQ(var.bits_per_pixel, 32u);
  EXPECT_EQ(var.yoffset, 0u);
  // Offsets count bits: red is the first byte of a pixel, green the second and blue the third.
  EXPECT_EQ(var.red.offset, 0u);
  EXPECT_EQ(var.green.offset, 8u);
  EXPECT_EQ(var.blue.offset, 16u);
  EXPECT_EQ(var.blue.length, 8u);
}

TEST_F(FrameBufferRequests, PutStoresTheOffsetWithinTheMemoryAndIsRecorded) {
  base::unique_fd fd = open_fb();
  fb_var_screeninfo var{};
  ASSERT_EQ(platform::device_ioctl(fd.get(), FBIOGET_VSCREENINFO, &var), 0);
  // Rows 3 to 5 are the second screen and end exactly at the memory's end: (3 + 3) × 16 = 96. An
  // offset of 4 would need 112 bytes.
  var.yoffset = 3;
  ASSERT_EQ(platform::device_ioctl(fd.get(), FBIOPUT_VSCREENINFO, &var), 0);
  var.yoffset = 4;  // past the memory
  // Cleared first, so that the EINVAL checked below can only come from this request.
  errno = 0;
  EXPECT_EQ(platform::device_ioctl(fd.get(), FBIOPUT_VSCREENINFO, &var), -1);
  EXPECT_EQ(errno, EINVAL);
  fb_var_screeninfo now{};
  ASSERT_EQ(platform::device_ioctl(fd.get(), FBIOGET_VSCREENINFO, &now), 0);
  // The refused offset must not replace the stored one.
  EXPECT_EQ(now.yoffset, 3u);
  EXPECT_EQ(platform::device_ioctl(fd.get(), FBIOBLANK,
                                   reinterpret_cast<void*>(FB_BLANK_POWERDOWN)), 0);
  // The blank level travels in the pointer argument itself, and FB_BLANK_POWERDOWN is 4. The
  // refused put leaves no line.
  EXPECT_EQ(root.records("display"), (std::vector<std::string>{"fb0 pan 3 32", "fb0 blank 4"}));
}

TEST_F(FrameBufferRequests, WithoutDescriptionOrForPlainFilesTheRequestFails) {
  // The memory file is there but fb0.conf is not, so the open succeeds and the request is what
  // fails, with ENOTTY.
  root.write_file("/dev/graphics/fb0", std::string(96, '\0'));
  base::unique_fd fd(platform::device_open(root.path("/dev/graphics/fb0").c_str(), O_RDWR));
  fb_fix_screeninfo fix{};
  errno = 0;
  EXPECT_EQ(platform::device_ioctl(fd.get(), FBIOGET_FSCREENINFO, &fix), -1);
  EXPECT_EQ(errno, ENOTTY);
  base::unique_fd plain(open(root.path("/dev/graphics/fb0").c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(platform::device_ioctl(plain.get(), FBIOGET_FSCREENINFO, &fix), -1);
  EXPECT_TRUE(root.records("display").empty());
}
