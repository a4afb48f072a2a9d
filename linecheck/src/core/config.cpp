/*
 * Reads a tab-separated text file line by line into fixed-size global tables. parse_config empties
 * the tables, opens the file and picks a parser from the start of each line: a digit for a test
 * item, "sensor" for a device name, "key" for a key. The parsers step from field to field with
 * parse_string_ptr and return nonzero for a malformed line, which ends the read. Full tables drop
 * further entries but still count the line as good. Nothing here takes a lock, so no other thread
 * may use the tables while they are being filled.
 */
#include "core/config.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "platform/handset_root.h"

namespace linecheck {

case_entry case_entries[kCaseEntryMax];
int case_entry_count = 0;
char sensor_names[kSensorTypeCount][kConfigNameSize];
key_info key_infos[kKeyInfoMax];
int key_info_count = 0;

namespace {

constexpr int kLineSize = 256;
constexpr int kNumberDigits = 10;

// A type's position here is its row in sensor_names, so the order must match enum sensor_type:
// "Lux" at 3 is SENSOR_LUX.
constexpr const char* kSensorTypes[kSensorTypeCount] = {
    "Ts",        "Acc",      "Pxy",         "Lux",      "Hde",        "Hdk",
    "Gyroscope", "Magnetic", "Orientation", "Pressure", "Temperature"};

struct KeyLabel {
  const char* name;
  const char* label;
};

constexpr KeyLabel kKeyLabels[] = {
    {"Power", "电源键"},
    {"VolumeDown", "音量下键"},
    {"VolumeUp", "音量上键"},
    {"Camera", "相机键"},
    {"Home", "主页键"},
    {"Menu", "菜单键"},
    {"Back", "返回键"},
    {"Up", "上"},
    {"Left", "左"},
    {"Confirm", "确认"},
    {"Right", "右"},
    {"Call", "通话"},
    {"Down", "下"},
    {"One", "1"},
    {"Two", "2"},
    {"Three", "3"},
    {"Four", "4"},
    {"Five", "5"},
    {"Six", "6"},
    {"Seven", "7"},
    {"Eight", "8"},
    {"Nine", "9"},
    {"Star", "*"},
    {"Zero", "0"},
    {"Pound", "#"},
};

// The text from `p` up to `end` (or the end of the text), cut to fit `size` bytes with its NUL.
void copy_field(char* dst, size_t size, const char* p, char end) {
  // One byte of dst is held back for the NUL: with size 64 at most 63 bytes are copied. size must
  // be at least 1, because the NUL is written even for empty text.
  size_t n = 0;
  while (p[n] != '\0' && p[n] != end && n + 1 < size) ++n;
  std::memcpy(dst, p, n);
  dst[n] = '\0';
}

// A numeric field: at most ten characters before `end`, their leading digits read as a decimal
// number (none give 0), in 64 bits so that ten digits never overflow.
int64_t number_field(const char* p, char end) {
  int64_t value = 0;
  for (int i = 0;
       i < kNumberDigits && p[i] != end && std::isdigit(static_cast<unsigned char>(p[i])); ++i) {
    value = value * 10 + (p[i] - '0');
  }
  return value;
}

bool starts_with(const char* text, const char* word) {
  return std::strncmp(text, word, std::strlen(word)) == 0;
}

}  // namespace

const char* parse_string_ptr(const char* text) {
  const char* tab = std::strchr(text, '\t');
  if (tab == nullptr) {
    FLOG("%s: %s is null!\n", text);
    return nullptr;
  }
  while (*tab == '\t') ++tab;
  return tab;
}

int parse_case_entries(const char* line) {
  const char* flag = parse_string_ptr(line);
  if (flag == nullptr || line[0] == '\t') return -1;
  // The flag must be followed by another TAB: "8\t1\n" is malformed, "8\t1\tx\n" is good. This
  // comes before the capacity check, so a malformed line fails even when the table is full.
  if (parse_string_ptr(flag) == nullptr) return -1;
  if (case_entry_count >= kCaseEntryMax) return 0;  // beyond the 64 items: ignored
  case_entry& entry = case_entries[case_entry_count++];
  // Both numbers are narrowed to one byte, so 256 is stored as 0. A line "8\t2\tx" gives id 8 and
  // supported 2.
  entry.id = static_cast<unsigned char>(number_field(line, '\t'));
  entry.supported = static_cast<unsigned char>(number_field(flag, '\t'));
  return 0;
}

int parse_sensor_entries(const char* line) {
  const char* type_field = parse_string_ptr(line);
  if (type_field == nullptr) return -1;
  const char* name_field = parse_string_ptr(type_field);
  if (name_field == nullptr) return -1;

  char type[kConfigNameSize];
  copy_field(type, sizeof type, type_field, '\t');
  char name[kConfigNameSize] = "";
  // The name counts only if its line feed was read; otherwise it stays empty, and that empty name
  // is what gets stored.
  if (std::strchr(name_field, '\n') != nullptr) copy_field(name, sizeof name, name_field, '\n');
  FLOG("%s: sensor type = %s; sensor name = %s\n", type, name);

  // A type that is not listed matches nothing and the line still counts as good. A type given
  // twice keeps the later name.
  for (int i = 0; i < kSensorTypeCount; ++i) {
    if (std::strcmp(type, kSensorTypes[i]) == 0) {
      std::memcpy(sensor_names[i], name, sizeof name);
      FLOG("%s: type:%d, :%s\n", i, sensor_names[i]);
      break;
    }
  }
  return 0;
}

int parse_key_entries(const char* line) {
  const char* name_field = parse_string_ptr(line);
  if (name_field == nullptr) return -1;
  const char* code_field = parse_string_ptr(name_field);
  if (code_field == nullptr) return -1;
  if (key_info_count >= kKeyInfoMax) return 0;  // beyond the 128 keys: ignored

  key_info& entry = key_infos[key_info_count];
  // Clears pressed as well, and leaves key at 0 and label empty for the cases below that do not
  // set them.
  std::memset(&entry, 0, sizeof entry);
  copy_field(entry.name, sizeof entry.name, name_field, '\t');
  // The code is ended by the line feed; a last line without one has no code.
  if (std::strchr(code_field, '\n') != nullptr) {
    entry.key = static_cast<int>(number_field(code_field, '\n'));
  }
  const KeyLabel* known = nullptr;
  for (const KeyLabel& k : kKeyLabels) {
    if (std::strcmp(entry.name, k.name) == 0) known = &k;
  }
  if (known != nullptr) {
    copy_field(entry.label, sizeof entry.label, known->label, '\0');
  } else {
    FLOG("%s: invalid key\n");
  }
  FLOG("%s: key_info[%d].key:%s,key_info[%d].key:%d\n", key_info_count, entry.name, key_info_count,
       entry.key);
  ++key_info_count;
  return 0;
}

void clear_config_tables() {
  std::memset(case_entries, 0, sizeof case_entries);
  case_entry_count = 0;
  std::memset(sensor_names, 0, sizeof sensor_names);
  std::memset(key_infos, 0, sizeof key_infos);
  key_info_count = 0;
}

int parse_config() {
  clear_config_tables();
  const std::string path = platform::handset_path(kConfigPath);
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    // errno is saved first, since the calls made while logging may change it.
    const int err = errno;
    FLOG("%s: mmitest open %s failed! %d IN[%d][%s][%d]\n", path.c_str(), __LINE__, err,
         std::strerror(err), __LINE__);
    return -1;
  }
  char line[kLineSize];
  int result = 0;
  // fgets hands over at most 255 characters; a longer line arrives in pieces, each dispatched by
  // its own first characters.
  while (std::fgets(line, sizeof line, file) != nullptr) {
    int rc = 0;
    if (line[0] == '#') {
      continue;
    } else if (std::isdigit(static_cast<unsigned char>(line[0]))) {
      rc = parse_case_entries(line);
    } else if (starts_with(line, "sensor")) {
      rc = parse_sensor_entries(line);
    } else if (starts_with(line, "key")) {
      rc = parse_key_entries(line);
    } else {
      // Blank lines end up here too and do not fail the read.
      FLOG("%s: can't check line = %s\n", line);
      continue;
    }
    if (rc != 0) {
      FLOG("%s: mmitest parse %s,buffer=%s return %d.  reload\n", path.c_str(), line, rc);
      result = -1;
      break;
    }
  }
  std::fclose(file);
  return result;
}

const key_info* find_key_info(const char* name) {
  // Duplicate names are not rejected when parsing, so the first one in the file wins.
  for (int i = 0; i < key_info_count; ++i) {
    if (std::strcmp(key_infos[i].name, name) == 0) return &key_infos[i];
  }
  return nullptr;
}

}  // namespace linecheck
