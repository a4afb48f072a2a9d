/*
 * Checks how described input devices answer ioctls and deliver events, and what the same call does
 * on a descriptor that is no such device. A test creates an htest::InputDevice under the fixture's
 * root, opens its path through platform::device_open and sends requests through
 * platform::device_ioctl, while events are fetched with plain read(). Buffers and errno are often
 * preset to telltale values, so that a result left over from before the call can't pass for an
 * answer.
 */
#include "platform/device_ioctl.h"
#include "platform/handset_root.h"
#include "platform/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "htest/emulation.h"
#include "htest/handset_root.h"
#include "htest/input_device.h"

namespace {

class InputDevices : public htest::HandsetTest {
 protected:
  // The caller owns the descriptor. A failed open ends up as an invalid unique_fd, which is why
  // tests assert valid() first.
  base::unique_fd open_device(const htest::InputDevice& dev) {
    return base::unique_fd(platform::device_open(dev.path().c_str(), O_RDONLY));
  }
};

TEST_F(InputDevices, RequestsAreAnsweredFromTheDescription) {
  htest::InputDevice touch(root, 0, "qelv-ts",
                           {{ABS_MT_POSITION_X, 0, 1079}, {ABS_MT_POSITION_Y, -5, 2339}});
  base::unique_fd fd = open_device(touch);
  ASSERT_TRUE(fd.valid());

  char name[256];
  // With no zero byte in the buffer, the string comparison holds only if the call writes the
  // terminator. The 8 counts it: seven letters and one zero.
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(platform::device_ioctl(fd.get(), EVIOCGNAME(sizeof name), name), 8);
  EXPECT_STREQ(name, "qelv-ts");
  char short_name[4];
  EXPECT_EQ(platform::device_ioctl(fd.get(), EVIOCGNAME(sizeof short_name), short_name), 4);
  EXPECT_EQ(std::string(short_name, 4), "qelv");  // cut, as the driver does

  input_absinfo info{};
  // A nonzero fuzz shows that the answer replaces the whole structure and not just the range.
  info.fuzz = 7;
  ASSERT_EQ(platform::device_ioctl(fd.get(), EVIOCGABS(ABS_MT_POSITION_Y), &info), 0);
  EXPECT_EQ(info.minimum, -5);
  EXPECT_EQ(info.maximum, 2339);
  EXPECT_EQ(info.value, 0);
  EXPECT_EQ(info.fuzz, 0);
  errno = 0;
  EXPECT_EQ(platform::device_ioctl(fd.get(), EVIOCGABS(ABS_X), &info), -1);
  EXPECT_EQ(errno, EINVAL);

  // Four bytes larger than the axis bitmap, so the result must be the bitmap's length and not the
  // buffer's.
  uint8_t bits[ABS_CNT / 8 + 4];
  std::memset(bits, 0xFF, sizeof bits);
  EXPECT_EQ(platform::device_ioctl(fd.get(), EVIOCGBIT(EV_ABS, sizeof bits), bits), ABS_CNT / 8);
  for (int code = 0; code < ABS_CNT; ++code) {
    // Axis n is bit n % 8 of byte n / 8: ABS_MT_POSITION_X is 53, hence bit 5 of byte 6.
    const bool set = (bits[code / 8] >> (code % 8)) & 1;
    EXPECT_EQ(set, code == ABS_MT_POSITION_X || code == ABS_MT_POSITION_Y) << code;
  }
}

TEST_F(InputDevices, ADeviceWithoutNameOrAxesFailsThoseRequests) {
  htest::InputDevice keys(root, 1, "");
  base::unique_fd fd = open_device(keys);
  ASSERT_TRUE(fd.valid());
  char name[64];
  errno = 0;
  EXPECT_EQ(platform::device_ioctl(fd.get(), EVIOCGNAME(sizeof name), name), -1);
  EXPECT_EQ(errno, ENOENT);
  input_absinfo info{};
  EXPECT_EQ(platform::device_ioctl(fd.get(), EVIOCGABS(ABS_MT_POSITION_X), &info), -1);
  uint8_t bits[ABS_CNT / 8];
  // Unlike the name and the range, the bitmap request succeeds without axes; it has to clear these
  // bytes itself.
  std::memset(bits, 0xFF, sizeof bits);
  EXPECT_EQ(platform::device_ioctl(fd.get(), EVIOCGBIT(EV_ABS, sizeof bits), bits), ABS_CNT / 8);
  for (uint8_t b : bits) EXPECT_EQ(b, 0);
}

TEST_F(InputDevices, EventsArriveAsSixteenByteRecordsOnEveryConnection) {
  htest::InputDevice keys(root, 0, "gpio-keys");
  base::unique_fd a = open_device(keys);
  base::unique_fd b = open_device(keys);
  // Both connections must be there before the key is sent, or one of them could miss it.
  ASSERT_TRUE(keys.wait_open(2));
  keys.key(KEY_VOLUMEDOWN, 1);
  for (int fd : {a.get(), b.get()}) {
    platform::input_event records[3];
    EXPECT_EQ(read(fd, &records[0], sizeof records), 16);  // one record per packet
    EXPECT_EQ(records[0].type, EV_KEY);
    EXPECT_EQ(records[0].code, KEY_VOLUMEDOWN);
    EXPECT_EQ(records[0].value, 1);
    EXPECT_EQ(read(fd, &records[1], sizeof records[1]), 16);
    EXPECT_EQ(records[1].type, EV_SYN);
  }
  keys.hang_up();
  char byte;
  // Both records of this connection were consumed above, so the read meets the end of the stream.
  EXPECT_EQ(read(a.get(), &byte, 1), 0);
}

TEST_F(InputDevices, OtherDescriptorsGetTheHostsRequest) {
  const std::string why = htest::emulator_lacks("the errno of an ioctl it does not know");
  if (!why.empty()) GTEST_SKIP() << why;
  // A node without a description: the request goes through to the kernel.
  base::unique_fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  char name[16];
  errno = 0;
  EXPECT_EQ(platform::device_ioctl(null.get(), EVIOCGNAME(sizeof name), name), -1);
  EXPECT_EQ(errno, ENOTTY);
}

}  // namespace
