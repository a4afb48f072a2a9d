/*
 * Turns the driver's reply bytes into the result lines of the tool. The printers follow two
 * patterns: strict ones check the exact length first and return -1 after an error line, while
 * tolerant ones copy what has arrived over zeros, or count whole words, and return 0. Some also
 * store their text in the result file, which is emptied on each write and so holds the latest
 * result. Numbers are read as little-endian, and entry and exit are traced to the log.
 */
#include "printers.h"

#include "base/endian.h"
#include "output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Twenty words of 11 characters plus four line breaks make 224 characters, which fits kRegTextMax
// with the zero byte. Raising this count means checking that size again.
constexpr int kRegWordsShown = 20;
constexpr size_t kRegTextMax = 256;

void log_entry(const char* func, int len) { rfcal_log("ZKT entry %s(), r_len = %d", func, len); }

// True when the data has the length the printer needs; otherwise prints its error line.
bool length_is(const char* func, int len, int want, const char* error_text) {
  log_entry(func, len);
  if (len == want) return true;
  rfcal_print_line(error_text);
  rfcal_log("ZKT leaving %s(), r_len is ERROR, return -1", func);
  return false;
}

// The value goes to the trace alone; the return is 0 whatever it is, so a printer can end with
// this call.
int done(const char* func, const char* what, long value) {
  rfcal_log("ZKT leaving %s(), %s = %ld, return 0", func, what, value);
  return 0;
}

// A reply of one byte, printed as "ret: %d :end".
int show_byte(const char* func, const char* what, const uint8_t* data, int len,
              const char* error_text) {
  if (!length_is(func, len, 1, error_text)) return -1;
  rfcal_print("ret: %d :end\n", data[0]);
  return done(func, what, data[0]);
}

// A reply of one i32, printed as "ret: %d :end".
int show_word(const char* func, const char* what, const uint8_t* data, int len,
              const char* error_text) {
  if (!length_is(func, len, 4, error_text)) return -1;
  // The word is shown as signed: the bytes FF FF FF FF print as -1.
  rfcal_print("ret: %d :end\n", static_cast<int32_t>(base::load_le32(data)));
  return done(func, what, static_cast<int32_t>(base::load_le32(data)));
}

// Prints the line and writes it into the result file as well.
void print_and_keep(const char* func, const char* line) {
  // A file that cannot be opened is just traced; the line is still printed and the caller's return
  // value does not change.
  if (!rfcal_write_result_file(line)) rfcal_log("%s open file error\n", func);
  rfcal_print("%s", line);
}

}  // namespace

// Fills out completely whatever the reply length. With count 6, len 4 and offset 0, four bytes are
// copied and the last two stay zero. With len 3 and offset 5 the difference of -2 is clamped to 0,
// and data is not touched.
void rfcal_copy_data(uint8_t* out, int count, const uint8_t* data, int len, int offset) {
  std::memset(out, 0, static_cast<size_t>(count));
  const int available = std::clamp(len - offset, 0, count);
  if (available > 0) std::memcpy(out, data + offset, static_cast<size_t>(available));
}

// An empty reply is accepted and shown as status 0.
int rfcal_show_lna_status(const RfcalCommand*, const uint8_t* data, int len) {
  log_entry(__func__, len);
  uint8_t status = 0;
  rfcal_copy_data(&status, 1, data, len);
  char line[64];
  std::snprintf(line, sizeof(line), "ret: %d :end\n", status);
  print_and_keep(__func__, line);
  return done(__func__, "lna_status", status);
}

int rfcal_show_get_reg(const RfcalCommand*, const uint8_t* data, int len) {
  log_entry(__func__, len);
  // Trailing bytes that do not fill a word are dropped: 10 bytes give 2 words, and 100 bytes give
  // 25, cut to 20.
  const int words = std::clamp(len / 4, 0, kRegWordsShown);
  char text[kRegTextMax] = "";
  size_t used = 0;
  for (int i = 0; i < words && used < sizeof(text); ++i) {
    // The break comes before words 4, 8, 12 and 16, which makes rows of four without a break after
    // the last row.
    const char* separator = (i == 4 || i == 8 || i == 12 || i == 16) ? "\n" : "";
    const int n =
        std::snprintf(text + used, sizeof(text) - used, "%s0x%08X\t", separator,
                      static_cast<uint32_t>(static_cast<int32_t>(base::load_le32(data + 4 * i))));
    // snprintf returns a negative number on failure; counting that as 0 keeps the unsigned offset
    // from wrapping.
    used += static_cast<size_t>(std::max(n, 0));
  }
  // The sizeof of the literal covers the prefix, the final line end and a zero byte, so a full
  // text still fits.
  char line[kRegTextMax + sizeof("reg values is :\n")];
  std::snprintf(line, sizeof(line), "reg values is :%s\n", text);
  print_and_keep(__func__, line);
  return done(__func__, "words", words);
}

int rfcal_show_get_mac(const RfcalCommand*, const uint8_t* data, int len) {
  log_entry(__func__, len);
  uint8_t mac[6];
  // A short reply shows its missing bytes as 00, and bytes after the sixth are ignored.
  rfcal_copy_data(mac, 6, data, len);
  rfcal_print("ret: mac: %02x:%02x:%02x:%02x:%02x:%02x :end\n", mac[0], mac[1], mac[2], mac[3],
              mac[4], mac[5]);
  rfcal_log("ZKT leaving %s()", __func__);
  return 0;
}

int rfcal_show_get_tx_power(const RfcalCommand*, const uint8_t* data, int len) {
  // The reply has to be two bytes long, although the line shows the first one.
  if (!length_is(__func__, len, 2, "get_tx_power err")) return -1;
  rfcal_print("ret:%d:end\n", data[0]);
  return done(__func__, "tx_power", data[0]);
}

int rfcal_show_get_rate(const RfcalCommand*, const uint8_t* data, int len) {
  return show_byte(__func__, "rate", data, len, "get_rate err");
}

int rfcal_show_get_rssi(const RfcalCommand*, const uint8_t* data, int len) {
  if (!length_is(__func__, len, 1, "get_rssi err")) return -1;
  rfcal_print("ret: %d:end\n", data[0]);
  char text[32];
  // The stored text differs from the printed line and has no line end, so print_and_keep cannot
  // serve here.
  std::snprintf(text, sizeof(text), "rssi is : %d", data[0]);
  if (!rfcal_write_result_file(text)) rfcal_log("%s open file error\n", __func__);
  return done(__func__, "rssi", data[0]);
}

int rfcal_show_get_rx_ok(const RfcalCommand*, const uint8_t* data, int len) {
  if (!length_is(__func__, len, 12, "get_rx_ok err")) return -1;
  // The fixed text takes 69 characters and three signed numbers at most 11 each, so 102 plus the
  // zero byte fit.
  char line[160];
  std::snprintf(line, sizeof(line),
                "ret: reg value: rx_end_count=%d rx_err_end_count=%d fcs_fail_count=%d :end\n",
                static_cast<int32_t>(base::load_le32(data)),
                static_cast<int32_t>(base::load_le32(data + 4)),
                static_cast<int32_t>(base::load_le32(data + 8)));
  print_and_keep(__func__, line);
  return done(__func__, "rx_end_count", static_cast<int32_t>(base::load_le32(data)));
}

int rfcal_show_get_channel(const RfcalCommand*, const uint8_t* data, int len) {
  if (!length_is(__func__, len, 1, "get_channel err")) return -1;
  // The reply carries a single channel byte, which is printed under both labels.
  rfcal_print("ret: primary_channel:%d,center_channel:%d :end\n", data[0], data[0]);
  return done(__func__, "channel", data[0]);
}

int rfcal_show_get_band(const RfcalCommand*, const uint8_t* data, int len) {
  return show_byte(__func__, "band", data, len, "get_band err ");
}

int rfcal_show_get_cbw(const RfcalCommand*, const uint8_t* data, int len) {
  return show_byte(__func__, "cbw", data, len, "get_bandwidth err");
}

int rfcal_show_get_payload(const RfcalCommand*, const uint8_t* data, int len) {
  return show_byte(__func__, "payload", data, len, "get_payload err");
}

int rfcal_show_get_pkt_len(const RfcalCommand*, const uint8_t* data, int len) {
  if (!length_is(__func__, len, 2, "get_pkt_length err")) return -1;
  // The low byte comes first: DC 05 prints as 1500.
  rfcal_print("ret: %d :end\n", base::load_le16(data));
  return done(__func__, "pkt_len", base::load_le16(data));
}

int rfcal_show_get_gi(const RfcalCommand*, const uint8_t* data, int len) {
  return show_byte(__func__, "gi", data, len, "get_gi err");
}

int rfcal_show_get_tx_mode(const RfcalCommand*, const uint8_t* data, int len) {
  return show_byte(__func__, "tx_mode", data, len, "get_tx_mode err");
}

int rfcal_show_get_macfilter(const RfcalCommand*, const uint8_t* data, int len) {
  return show_byte(__func__, "macfilter", data, len, "get_macfilter err");
}

int rfcal_show_get_wlan_cap(const RfcalCommand*, const uint8_t* data, int len) {
  if (!length_is(__func__, len, 4, "get_wlan_cap err")) return -1;
  // This line has no space before ":end", unlike the one show_word prints, so sharing that helper
  // would change the output.
  rfcal_print("ret: %d:end\n", static_cast<int32_t>(base::load_le32(data)));
  return done(__func__, "wlan_cap", static_cast<int32_t>(base::load_le32(data)));
}

int rfcal_show_mcs(const RfcalCommand*, const uint8_t* data, int len) {
  if (!length_is(__func__, len, 1, "get msc index err ")) return -1;
  rfcal_print("mcs index: %d\n", data[0]);
  return done(__func__, "mcs", data[0]);
}

int rfcal_show_get_ar(const RfcalCommand*, const uint8_t* data, int len) {
  log_entry(__func__, len);
  uint8_t ar[2];
  // A reply of one byte leaves the second number at 0.
  rfcal_copy_data(ar, 2, data, len);
  rfcal_print("ret: %d, %d :end\n", ar[0], ar[1]);
  return done(__func__, "ar_flag", ar[0]);
}

int rfcal_show_get_ar_pktcnt(const RfcalCommand*, const uint8_t* data, int len) {
  return show_word(__func__, "ar_pktcnt", data, len, "get_ar_pktcnt err");
}

int rfcal_show_get_ar_retcnt(const RfcalCommand*, const uint8_t* data, int len) {
  return show_word(__func__, "ar_retcnt", data, len, "get_ar_retcnt err");
}

int rfcal_show_get_reconnect(const RfcalCommand*, const uint8_t* data, int len) {
  log_entry(__func__, len);
  uint8_t word[4];
  // A short reply is padded with zeros at the high end, so the single byte 01 reads as 1. The
  // result goes to the file and the trace, not to the output stream.
  rfcal_copy_data(word, 4, data, len);
  char text[32];
  std::snprintf(text, sizeof(text), "reconnect : %d", static_cast<int32_t>(base::load_le32(word)));
  if (!rfcal_write_result_file(text)) rfcal_log("%s open file error\n", __func__);
  return done(__func__, "reconnect", static_cast<int32_t>(base::load_le32(word)));
}

int rfcal_show_set_eng_mode(const RfcalCommand*, const uint8_t* data, int len) {
  log_entry(__func__, len);
  uint8_t mode = 0;
  // An empty reply counts as mode 0 and still rewrites the result file.
  rfcal_copy_data(&mode, 1, data, len);
  char line[64];
  std::snprintf(line, sizeof(line), "ret: %d :end\n", mode);
  if (!rfcal_write_result_file(line)) rfcal_log("ZKT %s(), open file error\n", __func__);
  rfcal_print("%s", line);
  return done(__func__, "eng_mode", mode);
}
