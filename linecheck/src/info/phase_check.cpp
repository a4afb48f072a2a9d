// The phase-check record, the serial numbers and the chip's unique id.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/endian.h"
#include "base/file_io.h"
#include "base/unique_fd.h"
#include "core/log.h"
#include "info/info.h"
#include "platform/handset_root.h"
#include "platform/properties.h"

namespace linecheck {

// Decodes the production line's phase-check record into this one shared state and turns it into
// page text. checkPhaseValue reads the record, picks a field layout from its leading magic number
// and fills the state; the serial number and station functions then only look at the state, so it
// has to run first. Until it succeeds, valid is false and the page functions answer with their
// "Invalid" or "NOT TEST" texts. The chip's unique id takes a separate path: it is read from sysfs
// on each call and does not depend on the record.
phase_check_state phase_check;

namespace {

// The first character goes into the top byte, so "TK09" becomes 0x544B3039. Compared with a
// little-endian load, this matches a record whose bytes run 39 30 4B 54. The parameter type makes
// the compiler reject a literal that is not four characters long.
constexpr uint32_t four_cc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

constexpr uint32_t kTk09 = four_cc("TK09");
constexpr uint32_t kTk05 = four_cc("TK05");
constexpr uint32_t kTk15 = four_cc("TK15");

// Where each version keeps its fields.
struct RecordLayout {
  // Length of this version's record in bytes; text copies stop there at the latest.
  size_t size;
  size_t sn_len;
  // Byte offsets from the start of the record, except name_len, which is the width of one station
  // name.
  size_t sn1, sn2, station_num, names, name_len, test_sign, item;
  bool wide_flags;  // 32-bit iTestSign and iItem (else 16-bit)
};

// The fields follow each other without gaps: 4 + 24 = 28, 28 + 24 = 52, 52 + 4 = 56. The names get
// bytes 56 to 251, which is 19 names of 10 bytes and 6 bytes of a twentieth.
constexpr RecordLayout kLayout09{256, 24, 4, 28, 52, 56, 10, 252, 254, false};
// Names start at 136, so the twenty that are shown end at 436, well before the flags at 484.
constexpr RecordLayout kLayout15{492, 64, 4, 68, 132, 136, 15, 484, 488, true};

// Tried in this order; the first path that opens is used.
constexpr const char* kUidPaths[] = {"/sys/class/misc/qelv_efuse_otp/uid",
                                     "/sys/class/misc/qelv_otp_ap_efuse/uid"};
constexpr size_t kUidRead = 50;

bool starts_alnum(const char* text) {
  // The unsigned cast keeps isalnum within its defined range, and the limit of 0x80 admits ASCII
  // only, whatever the locale. An empty text gives false.
  const unsigned char c = static_cast<unsigned char>(text[0]);
  return c < 0x80 && std::isalnum(c);
}

// A text field of the record: up to its NUL, never past the field or the record.
void copy_text(char* dst, const uint8_t* record, size_t at, size_t len, size_t record_size) {
  // The destination needs len + 1 bytes, because a field without a NUL is copied in full and then
  // terminated. The arrays in phase_check_state are sized for that: 65 for 64 and 16 for 15.
  const size_t end = std::min(at + len, record_size);
  size_t n = 0;
  while (at + n < end && record[at + n] != 0) ++n;
  std::memcpy(dst, record + at, n);
  dst[n] = '\0';
}

void fill_state(const uint8_t* record, const RecordLayout& l) {
  phase_check.sn_len = static_cast<int>(l.sn_len);
  copy_text(phase_check.sn1, record, l.sn1, l.sn_len, l.size);
  copy_text(phase_check.sn2, record, l.sn2, l.sn_len, l.size);
  // Stored as read, with no upper limit, so code that indexes station_names by it must cap it at
  // kStationsShown first.
  phase_check.station_num = base::load_le32(record + l.station_num);
  // The names end where the flags begin.
  for (size_t i = 0; i < kStationsShown; ++i) {
    const size_t at = l.names + l.name_len * i;
    // Shortens a name that would run into the flags. In version 09, i = 19 starts at 56 + 190 =
    // 246 and gets min(10, 252 - 246) = 6 bytes. Testing at first keeps the unsigned subtraction
    // from wrapping.
    const size_t len = at < l.test_sign ? std::min(l.name_len, l.test_sign - at) : 0;
    copy_text(phase_check.station_names[i], record, at, len, l.size);
  }
  // The width matters: a 32-bit load at offset 252 of the small record would take in iItem at 254
  // as well.
  phase_check.test_sign = l.wide_flags ? base::load_le32(record + l.test_sign)
                                       : base::load_le16(record + l.test_sign);
  phase_check.item =
      l.wide_flags ? base::load_le32(record + l.item) : base::load_le16(record + l.item);
}

void set_text(char* dst, size_t size, const char* text) {
  // With no room at all dst is left untouched; otherwise the text is cut to fit and always
  // terminated.
  if (size == 0) return;
  std::snprintf(dst, size, "%s", text);
}

}  // namespace

int checkPhaseValue() {
  // Reset first, so that a failed read cannot leave the data of an earlier call behind.
  phase_check = phase_check_state{};
  char prefix[PROPERTY_VALUE_MAX];
  property_get("ro.product.partitionpath", prefix, "");
  FLOG("%s: prop path: %s\n", prefix);
  // Joined without a separator, so the property value has to bring its own trailing slash.
  const std::string path = std::string(prefix) + "miscdata";
  FLOG("%s: misc_path: %s\n", path.c_str());

  // Without the property there is no partition to read (never a relative path).
  base::unique_fd fd(prefix[0] != '\0' ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
  if (!fd.valid()) {
    // With an empty prefix open was never called and errno means nothing, so ENOENT is reported
    // instead.
    const int err = prefix[0] != '\0' ? errno : ENOENT;
    FLOG("%s: fail to open miscdata! %d IN[%d][%s][%d]\n", __LINE__, err, std::strerror(err),
         __LINE__);
    FLOG("%s: mmitest phase_check=%s\n", "Invalid");
    return 0;
  }
  // A short read leaves the rest of the record zero.
  uint8_t record[kLayout15.size] = {};
  // The version is known only after the magic has been read, so the size of the largest layout is
  // requested. An empty file leaves the magic at zero, which matches no version and is rejected
  // below.
  base::read_fully(fd.get(), record, sizeof record);
  const uint32_t magic = base::load_le32(record);
  FLOG("%s: mmitest magic: 0x%x!;sizeof(phase_check_tk15)= %d, %d IN\n", magic,
       static_cast<int>(kLayout15.size), 112);
  const RecordLayout* layout = nullptr;
  if (magic == kTk09 || magic == kTk05) layout = &kLayout09;
  if (magic == kTk15) layout = &kLayout15;
  if (layout == nullptr) {
    FLOG("%s: mmitest phase_check=%s\n", "Invalid");
    return 0;
  }
  // Bytes 256 to 491 were read along with the smaller record but are not part of it.
  if (layout == &kLayout09) std::memset(record + kLayout09.size, 0, sizeof record - kLayout09.size);
  FLOG("%s: mmitest check phase value %d IN\n", __LINE__);
  fill_state(record, *layout);
  FLOG("%s: StationNum = %d; iTestSign: %u; iItem: %u; %d IN \n\n",
       static_cast<int>(phase_check.station_num), phase_check.test_sign, phase_check.item,
       __LINE__);
  // The count comes from the record and may exceed the array: 25 stations would be cut to 20.
  const uint32_t shown = std::min<uint32_t>(phase_check.station_num, kStationsShown);
  for (uint32_t i = 0; i < shown; ++i) {
    FLOG("%s: pStationName[%d]= %s; %d IN\n\n", static_cast<int>(i),
         phase_check.station_names[i], __LINE__);
  }
  // Set last, once all fields are filled.
  phase_check.valid = true;
  FLOG("%s: mmitest phase_check=%s\n", "Valid");
  return 1;
}

namespace {

// Serial number n (1 or 2) for the page: its whole field when the record is valid and the text
// begins with a letter or digit.
void get_sn(const char* who, int n, const char* sn, char* dst, size_t size) {
  char invalid[16];
  // phone_info_lines compares against this exact text to choose red.
  std::snprintf(invalid, sizeof invalid, "Invalid sn%d", n);
  if (!phase_check.valid) {
    // The digit after n in these messages tells which branch was taken: for serial number 1 they
    // read sn11, sn12 and sn13.
    factory_log("%s: mmitest out of sn%d1\n", who, n);
    set_text(dst, size, invalid);
  } else if (!starts_alnum(sn)) {
    factory_log("%s: mmitest out of sn%d2\n", who, n);
    set_text(dst, size, invalid);
  } else {
    factory_log("%s: mmitest out of sn%d3\n", who, n);
    set_text(dst, size, sn);
  }
}

}  // namespace

void getSn1(char* dst, size_t size) { get_sn(__func__, 1, phase_check.sn1, dst, size); }

void getSn2(char* dst, size_t size) { get_sn(__func__, 2, phase_check.sn2, dst, size); }

void getUid(char* dst, size_t size) {
  base::unique_fd fd;
  std::string path;
  for (const char* p : kUidPaths) {
    path = platform::handset_path(p);
    fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid()) break;
  }
  FLOG("%s: fd: %d! %d IN\n", fd.get(), __LINE__);
  if (!fd.valid()) {
    const int err = errno;
    FLOG("%s: can't get fstat! %d IN\n[%d][%s][%d]\n", __LINE__, err, std::strerror(err),
         __LINE__);
    FLOG("%s: mmitest out of uid: %s! %d IN\n", "Invalid", __LINE__);
    set_text(dst, size, "Invalid");
    return;
  }
  // One byte more than is read, so the text is terminated even after a full read of 50 bytes.
  char data[kUidRead + 1] = {};
  const ssize_t got = read(fd.get(), data, kUidRead);
  FLOG("%s: %s data read ret: %d, size: %d, data: %s\n", path.c_str(), static_cast<int>(got),
       static_cast<int>(kUidRead), data);
  const std::string text(data, got > 0 ? static_cast<size_t>(got) : 0);
  const size_t colon = text.find(':');
  // Skips the colon and the one character after it. For "uid: AB12" and a newline, the colon is at
  // 3, start is 5, end is 9 and the id is "AB12".
  const size_t start = colon == std::string::npos ? colon : colon + 2;
  // The id must end in a newline within the bytes read; without one it is rejected rather than
  // shown cut short. A missing colon leaves start at npos, which fails the size test and gives an
  // empty id as well.
  const size_t end = start < text.size() ? text.find('\n', start) : std::string::npos;
  const std::string id = end == std::string::npos ? "" : text.substr(start, end - start);
  if (id.empty() || !starts_alnum(id.c_str())) {
    FLOG("%s: mmitest out of uid: %s! %d IN\n", "Invalid", __LINE__);
    set_text(dst, size, "Invalid");
    return;
  }
  FLOG("%s: mmitest out of uid: %s! uid length: %d! %d IN\n", id.c_str(),
       static_cast<int>(id.size()), __LINE__);
  set_text(dst, size, id.c_str());
}

int isStationTest(int station) {
  // A clear bit means tested: with test_sign 0x5, stations 0 and 2 are untested and station 1 is
  // tested. The station must be 0 to 31 for the shift to be defined. The valid flag is not looked
  // at, so a reset state reports every station as tested; getTestsAndResult checks the flag
  // beforehand.
  const int tested = (phase_check.test_sign >> station & 1u) == 0 ? 1 : 0;
  FLOG("%s: pTestSign[%d]:%u; return:%d; %d IN\n", station, phase_check.test_sign, tested,
       __LINE__);
  return tested;
}

int isStationPass(int station) {
  // Also inverted: item 0x2 means station 1 failed. A clear bit says nothing about whether the
  // station ran, so ask isStationTest first.
  const int passed = (phase_check.item >> station & 1u) == 0 ? 1 : 0;
  FLOG("%s: pItem[%d]:%u; return:%d; %d IN\n", station, phase_check.item, passed, __LINE__);
  return passed;
}

std::vector<page_line> getTestsAndResult() {
  // These numbers end up in ui_set_color through page_line, so they must agree with the UI's
  // colour indices.
  constexpr int kWhite = 0, kRed = 2, kGreen = 4;
  if (!phase_check.valid || phase_check.station_num == 0) {
    FLOG("%s: mmitest out of Result1\n");
    return {{kRed, "NOT TEST"}};
  }
  const char* first = phase_check.station_names[0];
  // The first name stands for the whole list: if it does not begin with a letter or digit, one red
  // line replaces all stations. Later names are not checked.
  if (!starts_alnum(first)) {
    FLOG("%s: pStationName[0]: %s; pStationName[0][0]: %c! %d IN\n", first,
         first[0] != '\0' ? first[0] : ' ', __LINE__);
    FLOG("%s: mmitest out of Result2 %d IN\n", __LINE__);
    return {{kRed, "NOT TEST"}};
  }
  std::vector<page_line> lines;
  const uint32_t shown = std::min<uint32_t>(phase_check.station_num, kStationsShown);
  for (uint32_t i = 0; i < shown; ++i) {
    const int station = static_cast<int>(i);
    // White stays for a single untested station, while the red "NOT TEST" above stands for the
    // whole result. With two stations, test_sign 0x2 and item 0x1, station 0 is a red "FAILED" and
    // station 1 a white "NOT TEST".
    int color = kWhite;
    const char* state = "NOT TEST";
    if (isStationTest(station)) {
      const bool passed = isStationPass(station);
      color = passed ? kGreen : kRed;
      state = passed ? "PASS" : "FAILED";
    }
    lines.push_back({color, std::string(phase_check.station_names[i]) + " " + state + "\n"});
  }
  return lines;
}

}  // namespace linecheck
