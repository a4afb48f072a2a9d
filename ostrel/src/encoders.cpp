/*
 * Turns the words after a command into the bytes of its request, one function for each payload
 * shape, so that several commands can share an encoder. Each encoder logs its entry, checks the
 * number of words, parses them and writes the payload and its length. A return of 0 means the
 * request is ready, -1 that the words are refused. The length is set only on success, but the
 * payload may already be partly written when a later word is refused, so it must not be used then.
 * Numbers of more than one byte are stored little-endian.
 */
#include "encoders.h"

#include "base/endian.h"
#include "nl_exchange.h"
#include "output.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Parses a number the way strtol does; false when no digit was consumed.
bool parse_signed(const char* word, long* value) {
  char* end = nullptr;
  // strtol skips leading blanks and stops at the first character that is no digit, so "12abc"
  // passes as 12 while "abc" is refused. A number out of range is clamped to the limits of long
  // and still accepted.
  const long v = std::strtol(word, &end, 10);
  if (end == word) return false;
  *value = v;
  return true;
}

// Parses a number the way strtoul does; false when no digit was consumed.
bool parse_unsigned(const char* word, unsigned long* value, int base = 10) {
  char* end = nullptr;
  // strtoul takes a minus sign too: "-1" becomes the largest unsigned long. In base 16 a leading
  // "0x" is optional.
  const unsigned long v = std::strtoul(word, &end, base);
  if (end == word) return false;
  *value = v;
  return true;
}

void log_entry(const char* func, int argc, const char* const* argv) {
  // Commands may come without words, so argv[0] is read only when argc is above zero.
  rfcal_log("ZKT entry %s(), argc = %d, argv[0] = %s", func, argc, argc > 0 ? argv[0] : "(null)");
}

int refuse(const char* func) {
  rfcal_log("ZKT leaving %s(), return -1", func);
  return -1;
}

// The value and length are only logged; the caller must already have stored both.
int accept(const char* func, unsigned long value, uint16_t len) {
  rfcal_log("ZKT leaving %s(), value = %lu, s_len = %d, return 0", func, value, len);
  return 0;
}

// One decimal number of the given width (1, 2 or 4 bytes), keeping its low bits.
int encode_number(const char* func, bool is_unsigned, int width, int argc,
                  const char* const* argv, uint8_t* payload, uint16_t* len) {
  log_entry(func, argc, argv);
  if (argc != 1) return refuse(func);
  unsigned long value = 0;
  if (is_unsigned) {
    if (!parse_unsigned(argv[0], &value)) return refuse(func);
  } else {
    long signed_value = 0;
    if (!parse_signed(argv[0], &signed_value)) return refuse(func);
    // A negative number keeps its two's complement bits, so "-1" is sent as all ones in the chosen
    // width.
    value = static_cast<unsigned long>(signed_value);
  }
  // For a width of 1, "300" is stored as 300 & 0xFF = 44. The masks also make the logged value the
  // one that is sent.
  uint32_t stored = static_cast<uint32_t>(value);
  if (width == 1) stored &= 0xFF;
  if (width == 2) stored &= 0xFFFF;
  // Writes four bytes for each width, so the payload buffer needs that room even for a one-byte
  // number.
  base::store_le32(payload, stored);  // the payload is as long as the width; the rest stays unused
  *len = static_cast<uint16_t>(width);
  return accept(func, stored, *len);
}

// The register space word, matched by its beginning; -1 when it names no space.
int register_space(const char* word) {
  static const char* const kSpaces[] = {"mac", "phy0", "phy1", "rf"};
  for (int i = 0; i < 4; ++i) {
    // Only the beginning has to match: "phy0x" gives 1, while "phy" matches nothing. The position
    // in the list is the space byte that is sent, so the order must stay as it is.
    if (std::strncmp(word, kSpaces[i], std::strlen(kSpaces[i])) == 0) return i;
  }
  return -1;
}

// The number of registers get_reg asks for: 1 when absent or not a number, at most 5.
uint32_t register_count(int argc, const char* const* argv) {
  const char* func = "rfcal_cmd_get_reg";
  long count = 0;
  if (argc < 3 || argv[2][0] == '\0') {
    rfcal_log("ZKT %s(), argv[2] is null, set count to 1", func);
    count = 1;
  } else if (!parse_signed(argv[2], &count)) {
    rfcal_log("ZKT %s(), exec strtol(argv[2]) is error, set count to 1", func);
    count = 1;
  } else if (static_cast<unsigned long>(count) > 4) {
    rfcal_log("ZKT %s(), *count is too large, *count = %d, set count to 5", func,
              static_cast<int>(count));
    count = 5;
  }
  rfcal_log("ZKT %s(), *count = %d", func, static_cast<int>(count));
  return static_cast<uint32_t>(count);
}

// get_reg and set_reg: space byte, u32 address, u32 value (set) or count (get).
int encode_register(const char* func, bool set, int argc, const char* const* argv,
                    uint8_t* payload, uint16_t* len) {
  log_entry(func, argc, argv);
  // get_reg takes two or three words, as its count is optional; set_reg needs all three.
  if (argc < 2 || argc > 3 || (set && argc != 3)) return refuse(func);
  const int space = register_space(argv[0]);
  if (space < 0) return refuse(func);
  unsigned long address = 0;
  // Addresses and set values are read as hexadecimal, so "10" means 16, while the count of get_reg
  // is decimal.
  if (!parse_unsigned(argv[1], &address, 16)) return refuse(func);
  uint32_t last = 0;
  if (set) {
    unsigned long value = 0;
    if (!parse_unsigned(argv[2], &value, 16)) return refuse(func);
    last = static_cast<uint32_t>(value);
  } else {
    last = register_count(argc, argv);
  }
  // Written only after all words have parsed. "set_reg rf 10 ff" gives 03, 10 00 00 00, ff 00 00
  // 00: nine bytes, with both words unaligned.
  payload[0] = static_cast<uint8_t>(space);
  base::store_le32(payload + 1, static_cast<uint32_t>(address));
  base::store_le32(payload + 5, last);
  *len = 9;
  return accept(func, address, *len);
}

// One of the wmm numbers: it must look like an integer, parse and lie in 0..max (as unsigned).
bool wmm_value(const char* what, const char* word, unsigned long max, long* value) {
  // Stricter than strtol alone, which would take "12x" as 12. An empty text or a lone sign passes
  // this test and is refused by the parse below.
  if (!is_integer_text(word)) {
    rfcal_log("Invalid %s para : %s\n", what, word);
    return false;
  }
  if (!parse_signed(word, value)) {
    // Only the texts of cwmin and cwmax carry a blank before the line end.
    if (std::strncmp(what, "cw", 2) == 0) {
      rfcal_log("get %s failed \n", what);
    } else {
      rfcal_log("get %s failed\n", what);
    }
    return false;
  }
  // As unsigned, a negative number exceeds any max used here, so this one comparison checks both
  // ends of the range.
  if (static_cast<unsigned long>(*value) > max) {
    rfcal_log("invalid %s value : %d \n", what, static_cast<int>(*value));
    return false;
  }
  return true;
}

}  // namespace

// Reads six hexadecimal parts divided by colons, straight into mac. Leading zeros may be left out:
// "a:b:c:1:2:3" gives 0a 0b 0c 01 02 03. On failure the bytes before the bad part have already
// been overwritten.
int parse_mac_text(uint8_t* mac, const char* text) {
  const char* part = text;
  for (int i = 0; i < 6; ++i) {
    // The text ended before six parts were read.
    if (part == nullptr) return -1;
    const char* colon = std::strchr(part, ':');
    const std::string word = colon != nullptr ? std::string(part, colon) : std::string(part);
    unsigned long value = 0;
    // An empty part has no digits and fails here, as does a part above ff.
    if (!parse_unsigned(word.c_str(), &value, 16) || value >= 256) return -1;
    mac[i] = static_cast<uint8_t>(value);
    part = colon != nullptr ? colon + 1 : nullptr;
  }
  return 0;
}

// Accepts an optional sign followed by digits only, with no blanks; the number's range is left to
// the caller.
bool is_integer_text(const char* text) {
  const char* p = text;
  // The cast to unsigned char in the loop is needed because isdigit is undefined for negative char
  // values.
  if (*p == '+' || *p == '-') ++p;
  for (; *p != '\0'; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

// For commands that are a bare word: extra words are refused and the request goes out with an
// empty payload.
int rfcal_cmd_none(int argc, const char* const* argv, uint8_t*, uint16_t* len) {
  log_entry(__func__, argc, argv);
  if (argc != 0) return refuse(__func__);
  *len = 0;
  rfcal_log("ZKT leaving %s()", __func__);
  return 0;
}

// The payload is the driver information held by the exchange code, not something built from the
// words, which are logged but not checked. That information must have been obtained before this
// runs.
int rfcal_cmd_driver(int argc, const char* const* argv, uint8_t* payload, uint16_t* len) {
  log_entry(__func__, argc, argv);
  std::memcpy(payload, rfcal_driver_info(), kRfcalDrvInfoLen);
  *len = kRfcalDrvInfoLen;
  rfcal_log("ZKT leaving %s()", __func__);
  return 0;
}

int rfcal_cmd_set_byte(int argc, const char* const* argv, uint8_t* payload, uint16_t* len) {
  return encode_number(__func__, false, 1, argc, argv, payload, len);
}

int rfcal_cmd_set_half(int argc, const char* const* argv, uint8_t* payload, uint16_t* len) {
  return encode_number(__func__, false, 2, argc, argv, payload, len);
}

int rfcal_cmd_set_word(int argc, const char* const* argv, uint8_t* payload, uint16_t* len) {
  return encode_number(__func__, false, 4, argc, argv, payload, len);
}

// Differs from the signed word encoder in parsing with strtoul, so where long has 32 bits, values
// above 2147483647 are not clamped.
int rfcal_cmd_set_uword(int argc, const char* const* argv, uint8_t* payload, uint16_t* len) {
  return encode_number(__func__, true, 4, argc, argv, payload, len);
}

int rfcal_cmd_set_channel(int argc, const char* const* argv, uint8_t* payload, uint16_t* len) {
  log_entry(__func__, argc, argv);
  // A second word is allowed, but only the first is parsed and sent.
  if (argc != 1 && argc != 2) {
    rfcal_log("%s num of set channel para not correct,argc:%d\n", __func__, argc);
    return refuse(__func__);
  }
  long channel = 0;
  if (!parse_signed(argv[0], &channel)) return refuse(__func__);
  payload[0] = static_cast<uint8_t>(channel);
  *len = 1;
  return accept(__func__, payload[0], *len);
}

// Sends the constant 1 whatever the words are. This byte is what sets get_reconnect apart from
// conn_status, which uses the same id with no payload.
int rfcal_cmd_one(int argc, const char* const* argv, uint8_t* payload, uint16_t* len) {
  log_entry(__func__, argc, argv);
  payload[0] = 1;
  *len = 1;
  return accept(__func__, payload[0], *len);
}

int rfcal_cmd_get_reg(int argc, const char* const* argv, uint8_t* payload, uint16_t* len) {
  return encode_register(__func__, false, argc, argv, payload, len);
}

int rfcal_cmd_set_reg(int argc, const char* const* argv, uint8_t* payload, uint16_t* len) {
  return encode_register(__func__, true, argc, argv, payload, len);
}

int rfcal_cmd_set_mac(int argc, const char* const* argv, uint8_t* payload, uint16_t* len) {
  log_entry(__func__, argc, argv);
  // The word count is tested first, so argv[0] is read only when it exists.
  if (argc != 1 || parse_mac_text(payload, argv[0]) != 0) return refuse(__func__);
  *len = 6;
  rfcal_log("ZKT leaving %s()", __func__);
  return 0;
}

// Sends a flag byte and an index byte. Flag 1 needs an index: "1 7" gives 01 07. Flag 0 sends
// index 0 and leaves further words unread; other flags are refused.
int rfcal_cmd_set_ar(int argc, const char* const* argv, uint8_t* payload, uint16_t* len) {
  log_entry(__func__, argc, argv);
  if (argc < 1 || argc > 3) {
    rfcal_log("ZKT leaving %s(), argc ERR.", __func__);
    return -1;
  }
  unsigned long number = 0;
  if (!parse_unsigned(argv[0], &number)) {
    rfcal_log("ZKT leaving %s(), strtol(ar_flag) ERR.", __func__);
    return -1;
  }
  // Cut to one byte before the tests below, so they judge the value that is sent.
  const uint8_t flag = static_cast<uint8_t>(number);
  uint8_t index = 0;
  if (flag == 1) {
    if (argc < 2 || !parse_unsigned(argv[1], &number)) {
      rfcal_log("ZKT leaving %s(), strtol(ar_index) ERR.", __func__);
      return -1;
    }
    index = static_cast<uint8_t>(number);
  } else if (flag != 0) {
    rfcal_log("ZKT leaving %s(), ar_flag is invalid. *ar_flag = %d", __func__, flag);
    return -1;
  }
  payload[0] = flag;
  payload[1] = index;
  *len = 2;
  rfcal_log("ZKT leaving %s(), ar_flag = %d, ar_index = %d, *s_len = %d", __func__, flag, index,
            *len);
  return 0;
}

int rfcal_cmd_set_eng_mode(int argc, const char* const* argv, uint8_t* payload, uint16_t* len) {
  log_entry(__func__, argc, argv);
  if (argc != 1 && argc != 2) return refuse(__func__);
  unsigned long number = 0;
  if (!parse_unsigned(argv[0], &number)) return refuse(__func__);
  payload[0] = static_cast<uint8_t>(number);
  // Modes 1 and 3 need a second number and send three bytes: "3 6" gives 03 01 06. Other modes
  // send the mode byte alone, and a second word is not read.
  if (payload[0] == 1 || payload[0] == 3) {
    if (argc != 2 || !parse_unsigned(argv[1], &number)) return refuse(__func__);
    payload[1] = 1;
    payload[2] = static_cast<uint8_t>(number);
    *len = 3;
  } else {
    *len = 1;
  }
  return accept(__func__, payload[0], *len);
}

// Payload layout: channel in byte 0, MAC in bytes 1 to 6, then the SSID with its terminator from
// byte 7.
int rfcal_cmd_roam(int argc, const char* const* argv, uint8_t* payload, uint16_t* len) {
  log_entry(__func__, argc, argv);
  if (argc != 3) return refuse(__func__);
  long channel = 0;
  if (!parse_signed(argv[0], &channel)) return refuse(__func__);
  if (parse_mac_text(payload + 1, argv[1]) != 0) return refuse(__func__);
  const size_t ssid_len = std::strlen(argv[2]);
  // Checked before the copy below, as the SSID is the one part of the payload with a variable
  // length.
  if (ssid_len > static_cast<size_t>(kRfcalRoamSsidMax)) {
    rfcal_log("ZKT leaving %s(), ssid too long: %zu", __func__, ssid_len);
    return -1;
  }
  payload[0] = static_cast<uint8_t>(channel);
  // The added 1 copies the terminating zero, which counts in the length: the SSID "home" gives 7 +
  // 4 + 1 = 12 bytes.
  std::memcpy(payload + 7, argv[2], ssid_len + 1);
  *len = static_cast<uint16_t>(7 + ssid_len + 1);
  const uint8_t* mac = payload + 1;
  rfcal_log("roam  channel:%d mac:%02x:%02x:%02x:%02x:%02x:%02x ssid:%s\n", payload[0], mac[0],
            mac[1], mac[2], mac[3], mac[4], mac[5], argv[2]);
  return 0;
}

// Payload layout: category, cwmin, cwmax and aifs in one byte each, then txop in two. "vi 3 4 2
// 94" gives 02 03 04 02 5e 00. All words are checked before the first byte is written.
int rfcal_cmd_set_wmm(int argc, const char* const* argv, uint8_t* payload, uint16_t* len) {
  log_entry(__func__, argc, argv);
  if (argc != 5) {
    rfcal_log("Error ! para num is : %d, required 5\n", argc);
    return -1;
  }
  static const char* const kCategories[] = {"be", "bk", "vi", "vo"};
  int category = -1;
  for (int i = 0; i < 4; ++i) {
    // The whole word must match here, unlike the register space names. The index is the category
    // byte sent, so the list order is part of the request format.
    if (std::strcmp(argv[0], kCategories[i]) == 0) category = i;
  }
  if (category < 0) {
    rfcal_log("invalid para : %s \n", argv[0]);
    return -1;
  }
  rfcal_log("it is %s \n", kCategories[category]);
  long cwmin = 0, cwmax = 0, aifs = 0, txop = 0;
  if (!wmm_value("cwmin", argv[1], 255, &cwmin)) return -1;
  if (!wmm_value("cwmax", argv[2], 255, &cwmax)) return -1;
  // Equal limits are allowed; only a cwmax below cwmin is refused.
  if (cwmax < cwmin) {
    rfcal_log("cwmin larger than cwmax\n");
    return -1;
  }
  if (!wmm_value("aifs", argv[3], 255, &aifs)) return -1;
  if (!wmm_value("txop", argv[4], 65535, &txop)) return -1;
  payload[0] = static_cast<uint8_t>(category);
  payload[1] = static_cast<uint8_t>(cwmin);
  payload[2] = static_cast<uint8_t>(cwmax);
  payload[3] = static_cast<uint8_t>(aifs);
  base::store_le16(payload + 4, static_cast<uint16_t>(txop));
  *len = 6;
  // Unlike the other encoders, this one also shows the accepted values to the user, before the
  // request is sent.
  rfcal_print("show para,len : %d \n", *len);
  rfcal_print("be|bk|vo|vi : %d \n", category);
  rfcal_print("cwmin : %d \n", static_cast<int>(cwmin));
  rfcal_print("cwmax : %d \n", static_cast<int>(cwmax));
  rfcal_print("aifs  : %d \n", static_cast<int>(aifs));
  rfcal_print("txop  : %d \n", static_cast<int>(txop));
  return 0;
}
