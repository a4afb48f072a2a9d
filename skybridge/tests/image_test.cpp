// The boot-time image choice and reading images: plain, with a header, combined.
#include "fixture.h"
#include "base/endian.h"
#include "image.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using skybridge::FirmwareImage;

// Covers the step before a download: choosing the image file, then reading it into memory.
// choose_boot_image weighs properties, the configuration file and the presence of a combined file,
// and leaves its decision in the globals g_firmware_image and g_tq9_mode. read_image then takes a
// record with path and size, finds where the image starts, and returns exactly that many bytes.
// For combined files the start depends on g_tq9_mode, so the mode has to be set before reading.
class ImageChoiceTest : public skytest::SkybridgeTest {};

// One setup and its expected outcome. A null input leaves that property or file out altogether.
struct ChoiceRow {
  const char* name;
  const char* partition;    // property "ro.tq9.partition", or null
  const char* mode;         // property "ro.tq9.mode", or null
  const char* config;       // contents of the configuration file, or null for none
  bool combined;            // "/vendor/etc/combined_gnssmodem.bin" present
  const char* path;         // the chosen firmware path (device path)
  const char* chosen_mode;  // the mode afterwards
  std::vector<std::string> lines;  // log lines (priority 3) that must be there
  bool value_ignored = false;      // no "img mode is" line may appear
};

const char* kItem = "<item name=\"GPS-IMG-MODE\" value=\"%s\"/>\n";

// Wraps the value in a small configuration file. The 256 bytes are ample for the values used here,
// the longest of which has 31 characters.
std::string config_with(const char* value) {
  char text[256];
  std::snprintf(text, sizeof(text), kItem, value);
  return std::string("<config>\n") + text + "</config>\n";
}

TEST_F(ImageChoiceTest, ChoosesTheFirmwarePath) {
  const std::string glonass = config_with("GNSSMODEM");
  const std::string beidou = config_with("GNSSBDMODEM");
  const std::string longer = config_with("GNSSMODEMX");
  const std::string too_long = config_with("GNSSMODEM-WITH-A-VERY-LONG-NAME");
  // The closing quote is missing, so the file ends while the value is still being read.
  const std::string unended = "<item name=\"GPS-IMG-MODE\" value=\"GNSSMODEM";
  // The rows show the order of precedence. A combined file wins even with the partition property
  // set, the partition wins over the mode, and the mode picks between the two plain files. The
  // configuration is applied over the mode property, but only if its value matches in full: with
  // GNSSMODEMX, an overlong value or an unfinished one, the mode from the property stays.
  const ChoiceRow rows[] = {
      {"defaults",
       nullptr,
       nullptr,
       nullptr,
       false,
       "/vendor/etc/gnssmodem.bin",
       "",
       {"ro.tq9.partition:,ro.tq9.mode:", "config xml file is not exist",
        "real config partition:,tq9_img_mode:"}},
      {"combined file first",
       "true",
       "gps_beidou",
       nullptr,
       true,
       "/vendor/etc/combined_gnssmodem.bin",
       "gps_beidou",
       {}},
      {"partition",
       "true",
       "gps_beidou",
       nullptr,
       false,
       "/dev/block/platform/sdio_emmc/by-name/temppartition",
       "gps_beidou",
       {"ro.tq9.partition:true,ro.tq9.mode:gps_beidou"}},
      {"partition not exactly true",
       "truex",
       nullptr,
       nullptr,
       false,
       "/vendor/etc/gnssmodem.bin",
       "",
       {}},
      {"beidou property",
       nullptr,
       "gps_beidou",
       nullptr,
       false,
       "/vendor/etc/gnssbdmodem.bin",
       "gps_beidou",
       {}},
      {"beidou from the configuration",
       nullptr,
       "gps_glnass",
       beidou.c_str(),
       false,
       "/vendor/etc/gnssbdmodem.bin",
       "gps_beidou",
       {"size is " + std::to_string(beidou.size()), "img mode is GNSSBDMODEM", "gnssbdmodem",
        "real config partition:,tq9_img_mode:gps_beidou"}},
      {"glonass from the configuration",
       nullptr,
       "gps_beidou",
       glonass.c_str(),
       false,
       "/vendor/etc/gnssmodem.bin",
       "gps_glnass",
       {"img mode is GNSSMODEM", "gnssmodem"}},
      {"value that only begins with GNSSMODEM",
       nullptr,
       "gps_beidou",
       longer.c_str(),
       false,
       "/vendor/etc/gnssbdmodem.bin",
       "gps_beidou",
       {"img mode is GNSSMODEMX"}},
      {"value longer than its buffer",
       nullptr,
       "gps_beidou",
       too_long.c_str(),
       false,
       "/vendor/etc/gnssbdmodem.bin",
       "gps_beidou",
       {"img mode is too long (31 characters)"},
       true},
      {"file that ends inside the value",
       nullptr,
       "gps_beidou",
       unended.c_str(),
       false,
       "/vendor/etc/gnssbdmodem.bin",
       "gps_beidou",
       {},
       true},
      {"no item",
       nullptr,
       nullptr,
       "<config/>",
       false,
       "/vendor/etc/gnssmodem.bin",
       "",
       {"can't get the GPS-IMG-MODE item in config"}},
  };
  for (const ChoiceRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh root for each row, so that no file, property or log line carries over. manager_init
    // likewise resets the chosen path and mode that the previous row left in the globals.
    htest::HandsetRoot handset;
    skybridge::manager_init();
    if (row.partition) handset.set_property("ro.tq9.partition", row.partition);
    if (row.mode) handset.set_property("ro.tq9.mode", row.mode);
    if (row.config) handset.write_file("/data/gnss/config/config.xml", row.config);
    // The file holds nothing but its tag, which is enough here, as its presence alone decides the
    // choice.
    if (row.combined) handset.write_file("/vendor/etc/combined_gnssmodem.bin", "GPSM");
    skybridge::choose_boot_image();
    EXPECT_EQ(std::string(skybridge::g_firmware_image.path), handset.path(row.path));
    EXPECT_STREQ(skybridge::g_tq9_mode, row.chosen_mode);
    const auto records = htest::read_log_file(handset.log_path());
    for (const std::string& line : row.lines)
      EXPECT_TRUE(htest::has_record(records, 3, "SKYBRIDGE", line)) << line;
    // The choice changes the path only; the size stays 358400 whichever file is picked.
    EXPECT_TRUE(
        htest::has_record(records, 3, "SKYBRIDGE",
                          "download path= \"" + handset.path(row.path) + "\" (size=358400)"));
    // A rejected value must not be reported as the mode either, not even in part.
    if (row.value_ignored) {
      EXPECT_FALSE(htest::has_text_containing(records, "SKYBRIDGE", "img mode is GNSS"));
    }
  }
}

class ReadImageTest : public skytest::SkybridgeTest {
 protected:
  // The size is the number of image bytes wanted, not the length of the file, so tests can ask for
  // more or less than is there.
  FirmwareImage record(const std::string& device_path, uint32_t size) {
    FirmwareImage image{};
    skybridge::set_image_path(image, root.path(device_path).c_str());
    image.size = size;
    return image;
  }

  std::string read(const FirmwareImage& image) {
    uint32_t size = 0;
    const auto buffer = skybridge::read_image(size, image);
    if (!buffer) return "<none>";
    EXPECT_EQ(size, image.size);
    return std::string(reinterpret_cast<const char*>(buffer.get()), size);
  }

  // 4 bytes of magic and 508 of filler make a 512-byte header.
  static std::string header() {
    return skytest::le32(skybridge::kImageHeaderMagic) + std::string(508, 'h');
  }

  // A combined file: "GPSM", two entries, and two images at their offsets.
  static std::string combined(const char* first_tag, uint32_t first, const char* second_tag,
                              uint32_t second, const std::string& first_image,
                              const std::string& second_image) {
    // The tag and 8 zero bytes take 12 bytes, and each entry another 12: tag, offset and a zero
    // word. The table ends at 36, so the first offset must not be lower. The second must lie
    // beyond the end of the first image, or the later resize would cut it short instead of
    // padding.
    std::string file = std::string("GPSM") + std::string(8, '\0');
    file += std::string(first_tag, 4) + skytest::le32(first) + skytest::le32(0);
    file += std::string(second_tag, 4) + skytest::le32(second) + skytest::le32(0);
    file.resize(first, '\0');
    file += first_image;
    file.resize(second, '\0');
    file += second_image;
    return file;
  }
};

TEST_F(ReadImageTest, PlainImageFromItsStartZeroFilledToTheRecordSize) {
  const std::string data = skytest::pattern(1000);
  root.write_file("/vendor/etc/plain.bin", data);
  // The file has 1000 bytes and the record asks for 4096, so the last 3096 must be zeros.
  const std::string got = read(record("/vendor/etc/plain.bin", 4096));
  EXPECT_TRUE(got.substr(0, 1000) == data);
  EXPECT_EQ(got.substr(1000), std::string(3096, '\0'));
  // The logged magic is simply the first four bytes of the file read as a little-endian number,
  // whether or not they mark a header.
  EXPECT_TRUE(logged(3, "nvbuf.magic  0x" + [&] {
                char h[16];
                std::snprintf(h, sizeof(h), "%x ", base::load_le32(data.data()));
                return std::string(h);
              }()));
}

TEST_F(ReadImageTest, HeaderIsSkipped) {
  const std::string data = skytest::pattern(2000, 3);
  root.write_file("/vendor/etc/h.bin", header() + data);
  // The size leaves out the 512 header bytes: 2000 asked for, 2000 bytes of data returned.
  EXPECT_TRUE(read(record("/vendor/etc/h.bin", 2000)) == data);
  EXPECT_TRUE(logged(3, "nvbuf.magic  0x4e56 "));
}

TEST_F(ReadImageTest, CombinedImageEntryForTheMode) {
  const std::string beidou = skytest::pattern(700, 5);
  const std::string glonass = skytest::pattern(600, 6);
  struct Row {
    const char* mode;
    const char* first_tag;
    const char* second_tag;
    std::string expected;
  };
  const std::string file_krbd_first =
      combined("KRBD", 64, "KRGL", 2048, beidou, header() + glonass);
  // The mode selects an entry by tag, KRBD for gps_beidou and KRGL for gps_glnass. In the last two
  // rows no entry fits, because the mode is unknown or the tag is absent, and reading falls back
  // to the start of the file. The glonass image has its own header, which must be skipped after
  // the jump to offset 2048.
  const Row rows[] = {
      {"gps_glnass", "KRBD", "KRGL", glonass},
      {"gps_beidou", "KRBD", "KRGL", beidou},
      {"gps_glnass_x", "KRBD", "KRGL", glonass},  // the mode only has to begin with the name
      {"gps", "KRBD", "KRGL", file_krbd_first.substr(0, 500)},
      {"gps_beidou", "KRGL", "KRGL",
       combined("KRGL", 64, "KRGL", 2048, beidou, header() + glonass).substr(0, 500)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + " " + row.first_tag);
    root.write_file("/vendor/etc/combined_gnssmodem.bin",
                    combined(row.first_tag, 64, row.second_tag, 2048, beidou, header() + glonass));
    // The reader takes the mode from this global and not from the record, so it has to be in place
    // before the read.
    std::strcpy(skybridge::g_tq9_mode, row.mode);
    // Compares at most 500 bytes, fewer than either image holds, so zero filling plays no part
    // here.
    const size_t size = std::min<size_t>(row.expected.size(), 500);
    EXPECT_TRUE(read(record("/vendor/etc/combined_gnssmodem.bin", static_cast<uint32_t>(size))) ==
                row.expected.substr(0, size));
  }
  EXPECT_TRUE(logged(6, "SKYBRIDGE: TQ9 image type:GPSM in the func Tq9_img_mode_judge:"));
  EXPECT_TRUE(logged(6, "TQ9 image mode:gps_glnass in the func Tq9_get_img_offset:"));
  EXPECT_TRUE(logged(3, "SKYBRIDGE:Tq9_get_img_offset entry"));
  EXPECT_TRUE(logged(3, "SKYBRIDGE:Tq9_img_mode_judge entry"));
}

TEST_F(ReadImageTest, MissingFileGivesNoImage) {
  EXPECT_EQ(read(record("/vendor/etc/none.bin", 100)), "<none>");
  EXPECT_TRUE(logged(6, "open file " + root.path("/vendor/etc/none.bin") + " error = 2"));
  // Both helpers cope with a missing file by themselves: -1 means not combined, and offset 0 means
  // the start of the file.
  EXPECT_EQ(skybridge::Tq9_img_mode_judge(record("/vendor/etc/none.bin", 100)), -1);
  EXPECT_EQ(skybridge::Tq9_get_img_offset(record("/vendor/etc/none.bin", 100)), 0u);
}

TEST_F(ReadImageTest, ShortFileIsNotCombined) {
  root.write_file("/vendor/etc/short.bin", "GPSM");
  // The tag alone is not enough: a file of 4 bytes has no entry table and counts as a plain image.
  EXPECT_EQ(skybridge::Tq9_img_mode_judge(record("/vendor/etc/short.bin", 4)), -1);
  // The explicit length of 6 keeps the two zero bytes in the expected string, which would
  // otherwise end at the first null.
  EXPECT_EQ(read(record("/vendor/etc/short.bin", 6)), std::string("GPSM\0\0", 6));
}

}  // namespace
