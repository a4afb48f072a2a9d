// Mounts: recorded, never carried out; failures only from the failure list.
#include "platform/mount.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <string>
#include <vector>

#include "htest/handset_root.h"

namespace {

class Mount : public htest::HandsetTest {
 protected:
  // Both initializers use root, which the base class has constructed by then. The records hold
  // these full host paths.
  const std::string card = root.path("/dev/block/mmcblk1p1");
  const std::string point = root.path("/storage/sdcard0");
};

TEST_F(Mount, EachCallIsOneRecordWithItsResult) {
  EXPECT_EQ(platform::mount(card.c_str(), point.c_str(), "vfat", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                            nullptr),
            0);
  EXPECT_EQ(platform::mount(card.c_str(), point.c_str(), "vfat", 0, "utf8,uid=1000"), 0);
  EXPECT_EQ(platform::mount(card.c_str(), point.c_str(), "vfat", 0, "a b\nc"), 0);
  // The flags are 2 | 4 | 8 = 0xe. Null data shows as "-", and a blank or newline inside the data
  // is escaped, so a record stays one line whose fields can be split at blanks. The last field is
  // the result.
  EXPECT_EQ(root.records("mount"),
            (std::vector<std::string>{card + " " + point + " vfat 0xe - 0",
                                      card + " " + point + " vfat 0x0 utf8,uid=1000 0",
                                      card + " " + point + " vfat 0x0 a\\x20b\\x0ac 0"}));
  EXPECT_FALSE(root.exists("/storage/sdcard0"));  // nothing is made or mounted
}

TEST_F(Mount, FailsOnlyAsTheFailureListSays) {
  // Each row gives the list's line, the errno and its name in the record. A bare step name means
  // EIO, and "mount_other" must not match "mount".
  for (const auto& [line, error, name] : {std::tuple{"mount EBUSY\n", EBUSY, "EBUSY"},
                                          {"mount EINVAL\n", EINVAL, "EINVAL"},
                                          {"mount\n", EIO, "EIO"},
                                          {"mount_other\n", 0, "0"}}) {
    root.write_file("/.platform/fail", line);
    errno = 0;
    EXPECT_EQ(platform::mount(card.c_str(), point.c_str(), "vfat", 0, nullptr),
              error == 0 ? 0 : -1);
    if (error != 0) {
      EXPECT_EQ(errno, error);
    }
    // Records pile up over the passes, so only the last one belongs to this row.
    EXPECT_EQ(root.records("mount").back(), card + " " + point + " vfat 0x0 - " + name) << line;
  }
}

}  // namespace
