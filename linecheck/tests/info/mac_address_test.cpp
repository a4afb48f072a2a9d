/*
 * Checks where the Bluetooth and Wi-Fi addresses come from when a factory copy, a stack copy, both
 * or neither exist. Each case prepares files in a temporary root, calls the generator through bt()
 * or wifi(), and compares both the address returned and the file left behind. For Bluetooth a
 * valid stack copy comes first, for Wi-Fi the factory copy. When neither gives an address, a
 * random one with a fixed beginning is made and stored.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "info/info.h"

namespace linecheck {
namespace {

class MacAddress : public htest::HandsetTest {
 protected:
  void SetUp() override { root.make_dir("/data/misc"); }
  // Keeps only the permission bits. The zeroed struct makes a missing path give 0.
  mode_t mode_of(const std::string& device_path) {
    struct stat st{};
    stat(root.path(device_path).c_str(), &st);
    return st.st_mode & 07777;
  }
  static std::string bt() {
    uint8_t mac[6];
    generate_bt_mac(mac);
    return mac_text(mac);
  }
  static std::string wifi() {
    uint8_t mac[6];
    generate_wifi_mac(mac);
    return mac_text(mac);
  }
  htest::LogCapture log;
};

TEST_F(MacAddress, ARandomBluetoothAddressIsCreatedOnceAndKept) {
  const std::string first = bt();
  // Nine characters are the three fixed pairs with their colons; the rest is random and can only
  // be checked by its being kept.
  EXPECT_EQ(first.substr(0, 9), "40:45:da:");
  EXPECT_EQ(root.read_file("/data/misc/bluedroid/btmac.txt"), first);
  EXPECT_EQ(mode_of("/data/misc/bluedroid") & 0111, 0111u);  // searchable, not world-writable
  EXPECT_EQ(mode_of("/data/misc/bluedroid") & 0002, 0u);
  // The one chmod recorded belongs to the creation of the file, whose mode is then 664.
  EXPECT_EQ(root.records("shell"),
            std::vector<std::string>{"chmod 664 " + root.path("/data/misc/bluedroid/btmac.txt")});
  EXPECT_EQ(mode_of("/data/misc/bluedroid/btmac.txt"), 0664);
  // The second call reads the stored file. A newly made address would almost surely differ.
  EXPECT_EQ(bt(), first);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "generate_bt_mac: bt configuration file exists"));
}

TEST_F(MacAddress, TheStackCopyWinsForBluetoothTheFactoryCopyForWifi) {
  // All four files hold different addresses, so the result tells which one was read. The factory
  // copies end in a line feed and the stack copies do not, which shows below whether a file was
  // overwritten.
  root.write_file("/productinfo/btmac.txt", "00:11:22:33:44:55\n");
  root.write_file("/productinfo/wifimac.txt", "02:11:22:33:44:66\n");
  root.write_file("/data/misc/bluedroid/btmac.txt", "aa:bb:cc:dd:ee:01");
  root.write_file("/data/misc/wifi/wifimac.txt", "aa:bb:cc:dd:ee:02");
  EXPECT_EQ(bt(), "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(wifi(), "02:11:22:33:44:66");
  EXPECT_EQ(root.read_file("/data/misc/wifi/wifimac.txt"), "02:11:22:33:44:66\n");
  EXPECT_EQ(root.read_file("/data/misc/bluedroid/btmac.txt"), "aa:bb:cc:dd:ee:01");
}

TEST_F(MacAddress, FactoryCopiesAreCopiedForTheStacks) {
  // Only the first line is the address, and only that line reaches the stack's file.
  root.write_file("/productinfo/btmac.txt", "00:11:22:33:44:55\nsecond line\n");
  EXPECT_EQ(bt(), "00:11:22:33:44:55");
  EXPECT_EQ(root.read_file("/data/misc/bluedroid/btmac.txt"), "00:11:22:33:44:55\n");
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "force_replace_file: force_replace_config_file: "
                      "00:11:22:33:44:55"));
  // A stack file holding no address is replaced.
  root.write_file("/data/misc/wifi/wifimac.txt", "not an address");
  const std::string made = wifi();
  EXPECT_EQ(made.substr(0, 9), "40:45:da:");
  EXPECT_EQ(root.read_file("/data/misc/wifi/wifimac.txt"), made);
}

TEST_F(MacAddress, WithoutTheStacksFolderParentNothingIsWritten) {
  // mkdir creates one level only, so the bluedroid folder cannot be made without its parent. The
  // caller still gets an address.
  std::filesystem::remove(root.path("/data/misc"));
  const std::string made = bt();
  EXPECT_EQ(made.substr(0, 9), "40:45:da:");
  EXPECT_FALSE(root.exists("/data/misc/bluedroid/btmac.txt"));
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "write_mac_to_file: mkdir /data/misc/bluedroid/ failed."));
}

TEST(MacText, LowerCaseHexPairs) {
  // The values below 0x10 show the padding: 0x0 becomes 00 and 0xA becomes 0a.
  const uint8_t mac[6] = {0x40, 0x45, 0xDA, 0x0, 0xA, 0xFF};
  EXPECT_EQ(mac_text(mac), "40:45:da:00:0a:ff");
}

}  // namespace
}  // namespace linecheck
