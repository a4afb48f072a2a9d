/*
 * Prints the report on the connected access point from one binary record. The reply is first
 * copied to a local record, whose first byte tells whether there is a connection; if so, each
 * section function reads its part and prints it in a fixed order. Basic facts come from fixed
 * offsets, while rates, HT data and WPS come from information elements found by walking the
 * element area. That walk is limited both by the lengths in the record and by the record's size,
 * and reads inside an HT or WPS element go through a bounds check.
 */
#include "connected_ap.h"

#include "base/endian.h"
#include "output.h"
#include "printers.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kAreaStart = 2;     // offset 57, counted from offset 55
constexpr int kFirstElement = 8;  // offset 63, counted from offset 55
constexpr uint8_t kElementRates = 1;
constexpr uint8_t kElementHtCapabilities = 45;
constexpr uint8_t kElementVendor = 221;

struct RateText {
  uint8_t code;
  const char* text;
};

// 802.11 rates in units of 500 kbit/s; bit 7 marks a basic rate.
constexpr RateText kRates[] = {
    {0x82, "1[b]"}, {0x84, "2[b]"}, {0x8B, "5.5[b]"}, {0x0C, "6"},      {0x12, "9"},
    {0x96, "11[b]"}, {0x18, "12"},  {0x24, "18"},     {0x30, "24"},     {0x48, "36"},
    {0x60, "48"},   {0x6C, "54"},   {0x02, "1[b]"},   {0x04, "2[b]"},   {0x0B, "5.5[b]"},
    {0x16, "11[b]"},
};

// The mask may cover more than one bit; the text is then printed when at least one of them is set.
struct BitText {
  uint16_t mask;
  const char* text;
};

// Capability bits 2 to 15; bits 0 and 1 are the network type.
constexpr BitText kCapabilities[] = {
    {1 << 2, "CF Pollable."},
    {1 << 3, "CF Poll Requested."},
    {1 << 4, "Privacy Enabled."},
    {1 << 5, "Short Preamble."},
    {1 << 6, "PBCC Allowed."},
    {1 << 7, "Channel Agility Used."},
    {1 << 8, "Spectrum Mgmt Enabled."},
    {1 << 9, "QoS Supported."},
    {1 << 10, "G Mode Short Slot Time."},
    {1 << 11, "APSD Supported."},
    {1 << 12, "Radio Measurement."},
    {1 << 13, "DSSS-OFDM Allowed."},
    {1 << 14, "Delayed Block Ack Allowed."},
    {1 << 15, "Immediate Block Ack Allowed."},
};

// Tested against the first two bytes of the HT capabilities element's body. For 0x0120, bit 5
// gives the 20MHz short GI line and bit 8 matches the 3 << 8 mask for Rx STBC.
constexpr BitText kHtCapabilities[] = {
    {1 << 0, "LDPC Coding Capability."},
    {1 << 1, "20MHz and 40MHz Operation is Supported."},
    {3 << 2, "Spatial Multiplexing Enabled."},
    {1 << 4, "Can receive PPDUs with HT-Greenfield format."},
    {1 << 5, "Short GI for 20MHz."},
    {1 << 6, "Short GI for 40MHz."},
    {1 << 7, "Transmitter Support Tx STBC."},
    {3 << 8, "Rx STBC Support."},
    {1 << 10, "Support HT-Delayed BlockAck Operation."},
    {1 << 11, "Maximal A-MSDU size."},
    {1 << 12, "BSS Allow use of DSSS/CCK Rates @40MHz"},
    {1 << 13, "Device/BSS Support use of PSMP."},
    {1 << 14, "AP allow use of 40MHz Transmissions In Neighboring BSSs."},
    {1 << 15, "L-SIG TXOP Protection Support."},
};

// Walks the element area for the first whole element that matches.
template <typename Match>
const uint8_t* find_element(const uint8_t* bss, int avail, Match match) {
  // The two length bytes are added, not joined into a 16-bit number. Lengths 30 and 10 give end =
  // 2 + 30 + 10 = 42, counted from offset 55; avail cuts this down when the lengths claim more
  // than the record holds.
  const int end = std::min(kAreaStart + bss[0] + bss[1], avail);
  int pos = kFirstElement;
  // Both the id and the length byte must lie before end, as the next lines read them.
  while (pos + 2 <= end) {
    const uint8_t* element = bss + pos;
    // An element that runs past the end stops the search, so a match function sees only whole
    // elements.
    if (pos + 2 + element[1] > end) return nullptr;
    if (match(element)) return element;
    // The length byte does not count the two header bytes: an element at 8 with length 4 fills 8
    // to 13, and the next starts at 14.
    pos += 2 + element[1];
  }
  return nullptr;
}

// A byte of a whole element (its id is byte 0), or 0 past the element's end.
uint8_t element_byte(const uint8_t* element, int index) {
  // A short element thus reads as zero bits instead of running into the element after it.
  return index < 2 + element[1] ? element[index] : 0;
}

// Compares the full byte, including bit 7, so the table lists 1, 2, 5.5 and 11 Mbit/s both with
// and without it. As an example, 0x8B is 0x0B with bit 7 set: 11 x 500 kbit/s = 5.5 Mbit/s.
const char* rate_text(uint8_t code) {
  for (const RateText& rate : kRates) {
    if (rate.code == code) return rate.text;
  }
  // An unknown code is logged and yields an empty text, so the rate list goes on.
  rfcal_log("ZKT %s(), not match rate, phy = 0x%x", "rfcal_show_support_rate", code);
  return "";
}

void step_entry(const char* func) { rfcal_log("ZKT entry %s()", func); }
void step_leave(const char* func) { rfcal_log("ZKT levaling %s()", func); }

const uint8_t* elements(const uint8_t* record) { return record + kApIeHeaderOffset; }
// 336 - 55 = 281 bytes, the avail limit for every element search in the report.
constexpr int kElementsAvail = kApRecordMax - kApIeHeaderOffset;

void show_basic_info(const uint8_t* record) {
  step_entry(__func__);
  rfcal_print_line("Current Connected Ap info: ");
  const char* ssid = reinterpret_cast<const char*>(record + 1);
  // The SSID field is bytes 1 to 33 and may fill them without a terminator, so both the length
  // search and the print are bounded; byte 34 is already the mode.
  rfcal_print("SSID: %.*s\n", static_cast<int>(strnlen(ssid, 33)), ssid);
  rfcal_print("Mode: %s\t", record[34] == 0 ? "Managed" : "Other Mode");
  // Signal values are stored as little-endian 32-bit words; the cast brings back the sign, so
  // 0xFFFFFFC4 prints as -60.
  rfcal_print("RSSI: %d dBm\t", static_cast<int32_t>(base::load_le32(record + 36)));
  rfcal_print("SNR: %d dB\t", static_cast<int32_t>(base::load_le32(record + 40)));
  rfcal_print("noise: %d dBm\n", static_cast<int32_t>(base::load_le32(record + 44)));
  rfcal_print("Flags: FromBcn RSSI on-channel Channel: %d\n", record[48]);
  const uint8_t* bssid = record + 49;
  rfcal_print("BSSID: %02X:%02X:%02X:%02X:%02X:%02X\n", bssid[0], bssid[1], bssid[2], bssid[3],
              bssid[4], bssid[5]);
  step_leave(__func__);
}

void show_capability(const uint8_t* record) {
  step_entry(__func__);
  const uint16_t capability = base::load_le16(record + 57);
  rfcal_print("\n");
  rfcal_print_line("Capability:");
  // The network types exclude each other here: with both bits set only ESS is printed.
  if (capability & 1) {
    rfcal_print("ESS Type Network.\t");
  } else if (capability & 2) {
    rfcal_print("IBSS Type Network.\t");
  }
  for (const BitText& bit : kCapabilities) {
    if (capability & bit.mask) rfcal_print("%s\t", bit.text);
  }
  rfcal_print("\n");
  step_leave(__func__);
}

void show_support_rates(const uint8_t* record) {
  step_entry(__func__);
  const uint8_t* element = rfcal_bss_get_ie(elements(record), kElementsAvail, kElementRates);
  if (element == nullptr) {
    rfcal_print_line("error. get support_rate failed.");
  } else {
    rfcal_print("\n");
    rfcal_print_line("Support Rates:");
    // element[1] counts the rate bytes, which start after the id and length; the search has
    // already checked that all of them lie in the area.
    for (int i = 0; i < element[1]; ++i) rfcal_print("%s  ", rate_text(element[2 + i]));
    rfcal_print("\n");
  }
  step_leave(__func__);
}

void show_ht_capable(const uint8_t* record) {
  step_entry(__func__);
  rfcal_print("\n");
  rfcal_print_line("HT Capable:");
  rfcal_print("Chanspec: %s\t", "2.4G");
  rfcal_print("Channel: %d Primary channel: %d\t", record[48], record[48]);
  rfcal_print("BandWidth: %s\n", "20MHz");
  step_leave(__func__);
}

void show_ht_capabilities(const uint8_t* record) {
  step_entry(__func__);
  const uint8_t* element =
      rfcal_bss_get_ie(elements(record), kElementsAvail, kElementHtCapabilities);
  if (element != nullptr) {
    // Little-endian, low byte first; a body shorter than two bytes gives zeros for the rest.
    const uint16_t ht = static_cast<uint16_t>(element_byte(element, 2) |
                                              (element_byte(element, 3) << 8));
    rfcal_print("\n");
    rfcal_print_line("HT Capabilities:");
    for (const BitText& bit : kHtCapabilities) {
      if (ht & bit.mask) rfcal_print_line(bit.text);
    }
  }
  step_leave(__func__);
}

void show_supported_mcs(const uint8_t* record) {
  step_entry(__func__);
  const uint8_t* element =
      rfcal_bss_get_ie(elements(record), kElementsAvail, kElementHtCapabilities);
  if (element == nullptr) {
    rfcal_print_line("error. get mcs failed.");
  } else {
    rfcal_print_line("\nSupported MCS:");
    for (int n = 0; n < 32; ++n) {
      // The MCS bitmap starts at byte 5 of the element, after id, length, two capability bytes and
      // one more byte. MCS 13 is therefore bit 5 of byte 6.
      if ((element_byte(element, 5 + n / 8) >> (n % 8)) & 1) {
        rfcal_print((n == 7 || n == 15 || n == 23) ? "%d" : "%d ", n);
      }
    }
    rfcal_print("\n");
  }
  step_leave(__func__);
}

void show_wps(const uint8_t* record) {
  step_entry(__func__);
  static const uint8_t kWpsOui[4] = {0x00, 0x50, 0xF2, 0x04};
  // Several vendor elements can be present, so the match tests the OUI and type as well as the id;
  // a search by id alone would stop at the first vendor element. The length test comes first, so
  // memcmp stays inside the element.
  const uint8_t* element = find_element(elements(record), kElementsAvail, [](const uint8_t* e) {
    return e[0] == kElementVendor && e[1] > 3 && std::memcmp(e + 2, kWpsOui, 4) == 0;
  });
  if (element != nullptr) {
    rfcal_print("\nWPS:\t");
    // Fixed positions, not a walk over the WPS attributes: each has a two-byte id and a two-byte
    // length, so the first value is at 6 + 4 = 10. After a one-byte value the second attribute
    // starts at 11, with its value at 15.
    rfcal_print("0x%02x \t", element_byte(element, 10));
    const uint8_t state = element_byte(element, 15);
    if (state == 2) rfcal_print("Configured.");
    if (state == 3) rfcal_print("AP.");
    rfcal_print("\n");
  }
  step_leave(__func__);
}

}  // namespace

const uint8_t* rfcal_bss_get_ie(const uint8_t* bss, int avail, uint8_t element_id) {
  rfcal_log("%s(), ie_len = %d\n", __func__, bss[0] + bss[1]);
  return find_element(bss, avail, [element_id](const uint8_t* e) { return e[0] == element_id; });
}

int rfcal_show_get_connected_ap_info(const RfcalCommand*, const uint8_t* data, int len) {
  rfcal_log("ZKT entry %s(), r_len = %d", __func__, len);
  uint8_t record[kApRecordMax];
  rfcal_copy_data(record, kApRecordMax, data, len);
  // Byte 0 is zero when there is no connection; no other field is read then.
  if (record[0] == 0) {
    rfcal_print_line("not connected AP.");
    rfcal_log("ZKT leaving %s()", __func__);
    return 0;
  }
  show_basic_info(record);
  show_capability(record);
  show_support_rates(record);
  show_ht_capable(record);
  show_ht_capabilities(record);
  show_supported_mcs(record);
  show_wps(record);
  rfcal_print("\n");
  rfcal_log("ZKT leaving %s()", __func__);
  return 0;
}
