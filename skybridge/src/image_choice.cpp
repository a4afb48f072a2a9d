/*
 * Decides at boot which firmware file is used and stores its path in g_firmware_image. The mode
 * comes from a system property first, and a recognised value in the configuration file then
 * replaces it. The resulting g_tq9_mode stays in force after the choice, since the lookup in a
 * combined image reads it too. For that reason the mode has to be final before the path is picked.
 */
#include "image.h"

#include "base/retry_eintr.h"
#include "log.h"
#include "platform/handset_root.h"
#include "platform/properties.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace skybridge {

namespace {

constexpr const char* kConfigItem = "GPS-IMG-MODE";
// In text such as GPS-IMG-MODE" value="GNSSMODEM" the item name takes 12 characters and its
// closing quote is at index 12. Searching from 14 passes over that quote and finds the one that
// opens the value, at index 20.
constexpr size_t kQuoteDistance = 14;  // the value's opening quote stands at least this far in
constexpr size_t kModeValueSize = 16;

// Reads the whole configuration file into a zero-terminated text; false when it cannot be read.
bool read_config(const std::string& path, std::vector<char>& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logd("open config fail %s", std::strerror(errno));
    return false;
  }
  struct stat st {};
  // When fstat fails the length is 0, and the caller gets an empty text, in which no item is
  // found.
  const off_t length = fstat(fd, &st) == 0 ? st.st_size : 0;
  logd("size is %d", static_cast<int>(length));
  text.assign(static_cast<size_t>(length) + 1, '\0');
  size_t done = 0;
  while (done < static_cast<size_t>(length)) {
    const ssize_t n = base::retry_eintr(
        [&] { return read(fd, text.data() + done, static_cast<size_t>(length) - done); });
    if (n <= 0) break;  // the file ended early: the text ends where it did
    done += static_cast<size_t>(n);
  }
  text[done] = '\0';
  close(fd);
  return true;
}

// Applies the configuration's image mode to the mode text.
void apply_config_mode(const char* text) {
  const char* item = std::strstr(text, kConfigItem);
  if (item == nullptr) {
    logd("can't get the %s item in config", kConfigItem);
    return;
  }
  // Keeps the search start within the text; with exactly 14 characters left it begins at the
  // terminator and finds no quote.
  if (std::strlen(item) < kQuoteDistance) return;
  const char* open_quote = std::strchr(item + kQuoteDistance, '"');
  if (open_quote == nullptr) return;
  const char* close_quote = std::strchr(open_quote + 1, '"');
  if (close_quote == nullptr) return;
  const size_t length = static_cast<size_t>(close_quote - open_quote - 1);
  // Leaves room for the terminator: a value of 15 characters fits, one of 16 is refused.
  if (length >= kModeValueSize) {
    logd("img mode is too long (%zu characters)", length);
    return;
  }
  char value[kModeValueSize] = {};
  std::memcpy(value, open_quote + 1, length);
  logd("img mode is %s", value);
  // An unknown value changes nothing, so the mode from the property stays.
  if (std::strcmp(value, "GNSSMODEM") == 0) {
    logd("gnssmodem");
    std::strcpy(g_tq9_mode, "gps_glnass");
  } else if (std::strcmp(value, "GNSSBDMODEM") == 0) {
    logd("gnssbdmodem");
    std::strcpy(g_tq9_mode, "gps_beidou");
  }
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

void choose_boot_image() {
  char partition[PROPERTY_VALUE_MAX] = {};
  property_get("ro.tq9.partition", partition, "");
  property_get("ro.tq9.mode", g_tq9_mode, "");
  logd("ro.tq9.partition:%s,ro.tq9.mode:%s", partition, g_tq9_mode);

  const std::string config = platform::handset_path("/data/gnss/config/config.xml");
  if (!file_exists(config)) {
    logd("config xml file is not exist");
  } else {
    std::vector<char> text;
    if (read_config(config, text)) apply_config_mode(text.data());
  }
  logd("real config partition:%s,tq9_img_mode:%s", partition, g_tq9_mode);

  const std::string combined = platform::handset_path("/vendor/etc/combined_gnssmodem.bin");
  std::string path;
  // The order sets the priority: a combined file wins over the partition, and the mode picks
  // between the two single files only when neither applies.
  if (file_exists(combined)) {
    path = combined;
  } else if (std::strcmp(partition, "true") == 0) {
    path = platform::handset_path("/dev/block/platform/sdio_emmc/by-name/temppartition");
  } else if (std::strcmp(g_tq9_mode, "gps_beidou") == 0) {
    path = platform::handset_path("/vendor/etc/gnssbdmodem.bin");
  } else {
    path = platform::handset_path("/vendor/etc/gnssmodem.bin");
  }
  // A path that does not fit leaves the record with its previous path.
  if (!set_image_path(g_firmware_image, path.c_str())) {
    logd("firmware path too long: %s", path.c_str());
  }
  logd("download path= \"%s\" (size=%d)", g_firmware_image.path,
       static_cast<int>(g_firmware_image.size));
}

}  // namespace skybridge
