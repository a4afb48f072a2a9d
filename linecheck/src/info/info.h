// The version and phone information pages: the phase-check record of the production line, the
// serial numbers, the chip's unique id and the Bluetooth and Wi-Fi MAC address files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace linecheck {

inline constexpr int kStationsShown = 20;
inline constexpr int kStationNameMax = 15;  // the longer (version 15) field

// What checkPhaseValue found in the phase-check record.
struct phase_check_state {
  bool valid = false;
  int sn_len = 0;     // 24 (versions 09 and 05) or 64 (version 15)
  char sn1[65] = {};  // the field, NUL-terminated
  char sn2[65] = {};
  uint32_t station_num = 0;
  char station_names[kStationsShown][kStationNameMax + 1] = {};
  uint32_t test_sign = 0;  // bit i set: station i not tested
  uint32_t item = 0;       // bit i set: station i failed
};
extern phase_check_state phase_check;

// One line of an information page: a colour index of the UI and its text.
struct page_line {
  int color;
  std::string text;
};

int test_version_show();
int test_phone_info_show();

// Reads the record at the path that "ro.product.partitionpath" and "miscdata" form; 1 when it
// is valid.
int checkPhaseValue();
// The serial numbers for the page ("Invalid sn1" / "Invalid sn2" when unusable).
void getSn1(char* dst, size_t size);
void getSn2(char* dst, size_t size);
// The chip's unique id ("Invalid" when unreadable).
void getUid(char* dst, size_t size);
// The station lines of the phase-check result.
std::vector<page_line> getTestsAndResult();
int isStationTest(int station);
int isStationPass(int station);

// The stacks' MAC addresses, creating their files when needed.
void generate_bt_mac(uint8_t mac[6]);
void generate_wifi_mac(uint8_t mac[6]);
// Device paths ("/productinfo/btmac.txt"), mapped below the handset root.
void read_mac_from_file(const char* path, uint8_t mac[6]);
void write_mac_to_file(const char* path, const uint8_t mac[6]);
void force_replace_file(const char* stack_path, const char* factory_path);
void create_random_mac(uint8_t mac[6]);
uint32_t get_seed();
// "aa:bb:cc:dd:ee:ff"
std::string mac_text(const uint8_t mac[6]);

}  // namespace linecheck
