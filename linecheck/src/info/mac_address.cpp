// The Bluetooth and Wi-Fi MAC address files: the factory copies in "/productinfo" and the
// stacks' copies, created from the factory copy or at random.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "info/info.h"
#include "platform/clock.h"
#include "platform/handset_root.h"
#include "platform/shell.h"

namespace linecheck {

namespace {

// Finds the Bluetooth and Wi-Fi addresses to show and makes sure the stacks have them on file.
// Each generate function tries two files in turn, takes the first non-zero address, and otherwise
// makes up an address and stores it in the stack's file. The order differs: Bluetooth prefers the
// stack's own file, Wi-Fi the factory file. An address taken from the factory file is also copied
// over the stack's file. An all-zero address means "none found" throughout, so the buffers are
// zeroed before the first read.
constexpr const char* kBtStack = "/data/misc/bluedroid/btmac.txt";
constexpr const char* kBtFactory = "/productinfo/btmac.txt";
constexpr const char* kWifiStack = "/data/misc/wifi/wifimac.txt";
constexpr const char* kWifiFactory = "/productinfo/wifimac.txt";
// Each folder must be the directory part of the matching stack path, because it is created just
// before the file in it is opened.
constexpr const char* kBtFolder = "/data/misc/bluedroid/";
constexpr const char* kWifiFolder = "/data/misc/wifi/";

// Tests presence only; a file that exists but cannot be opened is caught later, when the address
// is still zero after the read.
bool exists(const char* device_path) {
  return access(platform::handset_path(device_path).c_str(), F_OK) == 0;
}

bool is_zero(const uint8_t mac[6]) {
  for (int i = 0; i < 6; ++i) {
    if (mac[i] != 0) return false;
  }
  return true;
}

// The stack's folder, made when missing (search bit set: the stacks must reach their files).
bool make_stack_folder(const char* who, const char* folder) {
  const std::string path = platform::handset_path(folder);
  // An existing folder counts as success. Only the last path component is created, so its parent
  // has to be there already.
  if (mkdir(path.c_str(), 0775) == 0 || errno == EEXIST) return true;
  if (std::strcmp(folder, kBtFolder) == 0) {
    factory_log("%s: mkdir /data/misc/bluedroid/ failed.\n", who);
  } else {
    factory_log("%s: mkdir /data/misc/wifi/ failed.\n", who);
  }
  return false;
}

// Sets the mode explicitly, since the mode of a file made by fopen depends on the umask.
void chmod_for_stack(const std::string& host_path) {
  const std::string command = "chmod 664 " + host_path;
  platform::shell(command.c_str());
}

}  // namespace

std::string mac_text(const uint8_t mac[6]) {
  // Six pairs of digits and five colons make 17 characters, plus the NUL.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  return text;
}

uint32_t get_seed() {
  timeval now{};
  platform::gettimeofday(&now);
  // The microsecond count is built in 64 bits and cut to its low 32, so it wraps about every 71
  // minutes. At 5000 s exactly, 5,000,000,000 becomes 705,032,704.
  const uint32_t seed =
      static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1'000'000 + now.tv_usec);
  FLOG("%s: generate seed: %lu\n", static_cast<unsigned long>(seed));
  return seed;
}

void create_random_mac(uint8_t mac[6]) {
  FLOG("%s: generate random mac\n");
  srand48(get_seed());
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(lrand48() & 0xFF);
  // The fixed prefix replaces the first three random bytes, leaving three that vary. With 0x40 in
  // front the address is never all zero and never multicast, so is_zero and the page's multicast
  // check both accept it.
  mac[0] = 0x40;
  mac[1] = 0x45;
  mac[2] = 0xDA;
}

void read_mac_from_file(const char* path, uint8_t mac[6]) {
  const std::string host = platform::handset_path(path);
  FILE* file = std::fopen(host.c_str(), "re");
  // Leaves mac untouched, so the caller must have set it to a known value; the generate functions
  // zero it first.
  if (file == nullptr) return;
  // The %2x conversion stores a whole unsigned int, so the values cannot be scanned straight into
  // the byte array.
  unsigned b[6];
  const int got = std::fscanf(file, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4],
                              &b[5]);
  std::fclose(file);
  // A partial address is discarded as a whole: "40:45:da:01:02" yields five values and ends as all
  // zeros.
  if (got != 6) {
    std::memset(mac, 0, 6);
    return;
  }
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
  FLOG("%s: mac from configuration file %s: %s\n", host.c_str(), mac_text(mac).c_str());
}

void write_mac_to_file(const char* path, const uint8_t mac[6]) {
  // Any path other than the Bluetooth stack file is treated as the Wi-Fi one when the folder is
  // chosen.
  const bool bt = std::strcmp(path, kBtStack) == 0;
  if (!make_stack_folder(__func__, bt ? kBtFolder : kWifiFolder)) return;
  const std::string host = platform::handset_path(path);
  FILE* file = std::fopen(host.c_str(), "we");
  if (file == nullptr) return;
  const std::string text = mac_text(mac);
  std::fputs(text.c_str(), file);
  std::fclose(file);
  FLOG("%s: write mac to configuration file: %s\n", text.c_str());
  chmod_for_stack(host);
}

void force_replace_file(const char* stack_path, const char* factory_path) {
  char line[100] = "";
  if (FILE* in = std::fopen(platform::handset_path(factory_path).c_str(), "re")) {
    // Only the first line is copied, up to 99 characters and with its newline if it has one. If
    // nothing can be read, the line stays empty and the stack's file is emptied; the callers get
    // here only after reading an address from the factory file.
    if (std::fgets(line, sizeof line, in) == nullptr) line[0] = '\0';
    std::fclose(in);
  }
  const bool bt = std::strcmp(factory_path, kBtFactory) == 0;
  if (!make_stack_folder(__func__, bt ? kBtFolder : kWifiFolder)) return;
  const std::string host = platform::handset_path(stack_path);
  FILE* out = std::fopen(host.c_str(), "we");
  if (out == nullptr) {
    // Saved at once, because later library calls may change errno.
    const int err = errno;
    FLOG("%s: force_replace_config_file open fail.[%d][%s][%d]\n", err, std::strerror(err),
         __LINE__);
    return;
  }
  std::fputs(line, out);
  std::fclose(out);
  chmod_for_stack(host);
  FLOG("%s: force_replace_config_file: %s\n", line);
}

void generate_bt_mac(uint8_t mac[6]) {
  std::memset(mac, 0, 6);
  if (exists(kBtStack)) {
    FLOG("%s: bt configuration file exists\n");
    read_mac_from_file(kBtStack, mac);
    // A usable stack address wins even if the factory file holds another one. A zero result falls
    // through to the factory file.
    if (!is_zero(mac)) return;
  }
  if (exists(kBtFactory)) {
    FLOG("%s: bt factory configuration file exists\n");
    read_mac_from_file(kBtFactory, mac);
    if (!is_zero(mac)) {
      force_replace_file(kBtStack, kBtFactory);
      return;
    }
  }
  create_random_mac(mac);
  write_mac_to_file(kBtStack, mac);
}

void generate_wifi_mac(uint8_t mac[6]) {
  std::memset(mac, 0, 6);
  if (exists(kWifiFactory)) {
    FLOG("%s: wifi factory configuration file exists\n");
    read_mac_from_file(kWifiFactory, mac);
    // The factory address overrides whatever the Wi-Fi stack had, including a random address
    // stored by an earlier run.
    if (!is_zero(mac)) {
      force_replace_file(kWifiStack, kWifiFactory);
      return;
    }
  }
  if (exists(kWifiStack)) {
    FLOG("%s: wifi configuration file exists\n");
    read_mac_from_file(kWifiStack, mac);
    // Reusing the stored address keeps a random one the same from run to run.
    if (!is_zero(mac)) return;
  }
  create_random_mac(mac);
  write_mac_to_file(kWifiStack, mac);
}

}  // namespace linecheck
