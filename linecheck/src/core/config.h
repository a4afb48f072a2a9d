// The handset's configuration file "/system/etc/PCBA.conf": which test items it supports, the
// input-device names the tests look for, and the keys the key test expects. Read once at
// start-up into the tables below.
#pragma once

namespace linecheck {

inline constexpr int kCaseEntryMax = 64;
inline constexpr int kKeyInfoMax = 128;
inline constexpr int kSensorTypeCount = 11;
inline constexpr int kConfigNameSize = 64;  // a device or key name: 63 characters and a NUL

inline constexpr const char* kConfigPath = "/system/etc/PCBA.conf";

// Index of the device-name table.
enum sensor_type {
  SENSOR_TS = 0,  // the touch panel
  SENSOR_ACC,
  SENSOR_PXY,
  SENSOR_LUX,
  SENSOR_HDE,  // the headset
  SENSOR_HDK,
  SENSOR_GYROSCOPE,
  SENSOR_MAGNETIC,
  SENSOR_ORIENTATION,
  SENSOR_PRESSURE,
  SENSOR_TEMPERATURE,
};

// One item line. Entry n is read as item id n, whatever id its line names.
struct case_entry {
  unsigned char id;
  unsigned char supported;  // 0 not supported; item 8 reads the value as its flash mode
};

struct key_info {
  int key;      // the code the key sends
  int pressed;  // set by the key test
  char name[kConfigNameSize];
  char label[kConfigNameSize];  // the text the key test shows ("" for an unknown name)
};

extern case_entry case_entries[kCaseEntryMax];
extern int case_entry_count;
extern char sensor_names[kSensorTypeCount][kConfigNameSize];  // "" when none is configured
extern key_info key_infos[kKeyInfoMax];
extern int key_info_count;

// Empties the tables, as the program finds them before the file is read.
void clear_config_tables();
// Reads the file into the tables (emptied first): 0 when it was read to its end, -1 when it
// cannot be opened or a line is malformed (the tables keep what came before that line).
int parse_config();

// The line parsers: 0 for a good line, -1 for a malformed one.
int parse_case_entries(const char* line);
int parse_sensor_entries(const char* line);
int parse_key_entries(const char* line);
// The text after the next TAB and any TABs that follow it directly, or nullptr (logged) when
// the text holds no further TAB.
const char* parse_string_ptr(const char* text);

// The key table's entry of that name, or nullptr.
const key_info* find_key_info(const char* name);

}  // namespace linecheck
