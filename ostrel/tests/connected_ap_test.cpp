// The connected-AP report of conn_status, its element lookup, and how it stays inside the
// reply when the driver's record is short, long or malformed.
#include "fake_driver.h"
#include "tool_runner.h"

#include "connected_ap.h"
#include "printers.h"

#include "htest/handset_root.h"
#include "htest/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace ostrel_test {
namespace {

// A record of a connected AP, built field by field.
class ApRecord {
 public:
  // The fixed part is 63 bytes, with elements following from offset 63. Everything not set here
  // stays zero, including the rest of the SSID field, which ends a short name. The defaults
  // describe a connected record without elements.
  ApRecord() : bytes_(63, 0) {
    bytes_[0] = 1;
    std::memcpy(bytes_.data() + 1, "HomeNet", 7);
    put_i32(36, -45);
    put_i32(40, 30);
    put_i32(44, -92);
    bytes_[48] = 6;
    const uint8_t bssid[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    std::memcpy(bytes_.data() + 49, bssid, 6);
    capability(0x0431);
    area_length();
  }
  ApRecord& status(uint8_t s) { bytes_[0] = s; return *this; }
  ApRecord& mode(uint8_t m) { bytes_[34] = m; return *this; }
  ApRecord& ssid(const std::string& s) {
    // The SSID field is bytes 1 to 33, with the mode byte right behind it at 34, so the copy stops
    // at 33. A name of that length has no closing zero, and a name shorter than "HomeNet" leaves
    // the old tail in place.
    std::memcpy(bytes_.data() + 1, s.data(), std::min<size_t>(s.size(), 33));
    return *this;
  }
  ApRecord& capability(uint16_t c) {
    bytes_[57] = static_cast<uint8_t>(c);
    bytes_[58] = static_cast<uint8_t>(c >> 8);
    return *this;
  }
  // Appends an element and counts it into the element area.
  ApRecord& element(uint8_t id, const Bytes& data) {
    bytes_.push_back(id);
    bytes_.push_back(static_cast<uint8_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return area_length();
  }
  // Appends bytes as they are and leaves the area length alone, for headers that do not match
  // their data.
  ApRecord& raw(const Bytes& data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // Sets the two element-area length bytes (their sum is the length).
  ApRecord& area_length(uint8_t a, uint8_t b) { bytes_[55] = a; bytes_[56] = b; return *this; }
  ApRecord& area_length() {
    // The area is counted from offset 57, so it includes the 6 fixed bytes before the first
    // element: a record without elements has length 6. Above 255 the rest goes into the second
    // byte, for example 300 as 255 and 45, which limits the area to 510.
    const size_t len = bytes_.size() - 57;
    return area_length(static_cast<uint8_t>(std::min<size_t>(len, 255)),
                       static_cast<uint8_t>(len > 255 ? len - 255 : 0));
  }
  // Cuts the record or pads it with zeros. Elements added afterwards go behind the padding, which
  // places them far into the record.
  ApRecord& size(size_t n) { bytes_.resize(n, 0); return *this; }
  const Bytes& bytes() const { return bytes_; }

 private:
  void put_i32(size_t at, int32_t v) { std::memcpy(bytes_.data() + at, &v, 4); }
  Bytes bytes_;
};

// The low seven bits count steps of 0.5 Mbit/s, so 0x8B is 5.5. The last value, 0x7F, matches no
// known rate and must be logged rather than printed.
const Bytes kRates = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x7F};
const Bytes kWps = {0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10,
                    0x10, 0x44, 0x00, 0x01, 0x02};

// Puts the 16-bit info field low byte first and the MCS bitmap from byte 3. The copy is not
// bounded, so mcs may hold at most 23 bytes.
Bytes ht_capabilities(uint16_t info, const Bytes& mcs) {
  Bytes data(26, 0);
  data[0] = static_cast<uint8_t>(info);
  data[1] = static_cast<uint8_t>(info >> 8);
  std::copy(mcs.begin(), mcs.end(), data.begin() + 3);
  return data;
}

ApRecord full_record() {
  ApRecord r;
  r.element(0, {'H', 'o', 'm', 'e', 'N', 'e', 't'})
      .element(1, kRates)
      .element(45, ht_capabilities(0x016E, {0xFF, 0x00, 0x00, 0x80}))
      .element(221, kWps);
  return r;
}

// Calls the printer directly, without driver or status line. The command pointer may be null here
// because this printer does its work from the data alone.
std::string report(const Bytes& data) {
  OutputCapture out;
  rfcal_show_get_connected_ap_info(nullptr, data.data(), static_cast<int>(data.size()));
  return out.text();
}

std::string golden() {
  // Binary mode keeps the line ends as stored, since the comparison is byte for byte.
  std::ifstream in(std::string(OSTREL_TEST_DATA) + "/connected_ap_report.txt", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The report from one marker up to (not including) the next.
std::string section(const std::string& text, const std::string& from, const std::string& to) {
  const size_t begin = text.find(from);
  // A missing start marker gives a text that no expectation equals and that names the marker in
  // the failure message. A missing end marker gives the rest of the report.
  if (begin == std::string::npos) return "<no " + from + ">";
  const size_t end = text.find(to, begin + from.size());
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

TEST(ConnectedApReport, MatchesTheGoldenReport) {
  htest::LogCapture log;
  EXPECT_EQ(report(full_record().bytes()), golden());
  // 70 is the 6 fixed bytes plus the elements with their 2-byte headers: 9 + 11 + 28 + 16.
  EXPECT_TRUE(log.has(3, "RFCAL", "rfcal_bss_get_ie(), ie_len = 70"));
  EXPECT_TRUE(log.has(3, "RFCAL", "ZKT rfcal_show_support_rate(), not match rate, phy = 0x7f"));
}

// The status byte decides before any other field is used, and an empty reply counts as status 0.
TEST(ConnectedApReport, AnUnconnectedRecordPrintsOneLine) {
  EXPECT_EQ(report(full_record().status(0).bytes()), "not connected AP.\n");
  EXPECT_EQ(report({}), "not connected AP.\n");
}

TEST(ConnectedApReport, FieldsAndCapabilities) {
  struct Case {
    const char* name;
    ApRecord record;
    const char* from;
    const char* to;
    std::string expected;
  };
  // The SSID fills its field, and its case sets the next byte, the mode, to 0x41, the letter A. A
  // printer that ran on to a closing zero would show that letter after the name.
  const std::string ssid33(33, 'x');
  const Case cases[] = {
      {"other mode", ApRecord(full_record()).mode(2), "Mode:", "RSSI", "Mode: Other Mode\t"},
      {"ssid of 33 bytes", ApRecord(full_record()).ssid(ssid33).mode(0x41), "SSID:", "Mode",
       "SSID: " + ssid33 + "\n"},
      {"ibss", ApRecord(full_record()).capability(0x0002), "Capability:", "\n\n",
       "Capability:\nIBSS Type Network.\t"},
      {"ess wins over ibss", ApRecord(full_record()).capability(0x0003), "Capability:", "\n\n",
       "Capability:\nESS Type Network.\t"},
      {"every capability", ApRecord(full_record()).capability(0xFFFD), "Capability:", "\n\n",
       "Capability:\nESS Type Network.\tCF Pollable.\tCF Poll Requested.\tPrivacy Enabled.\t"
       "Short Preamble.\tPBCC Allowed.\tChannel Agility Used.\tSpectrum Mgmt Enabled.\t"
       "QoS Supported.\tG Mode Short Slot Time.\tAPSD Supported.\tRadio Measurement.\t"
       "DSSS-OFDM Allowed.\tDelayed Block Ack Allowed.\tImmediate Block Ack Allowed.\t"},
      {"no capability", ApRecord(full_record()).capability(0), "Capability:", "\n\n",
       "Capability:"},
  };
  // 0xFFFD sets each capability bit except the IBSS one, and 0x0003 sets both network types, of
  // which just ESS is printed.
  for (const Case& c : cases) {
    EXPECT_EQ(section(report(c.record.bytes()), c.from, c.to), c.expected) << c.name;
  }
}

// The MCS bytes 01 80 80 80 set bits 0, 15, 23 and 31, the index being 8 times the byte number
// plus the bit number. 0xFFFF turns on all the HT capability lines at once.
TEST(ConnectedApReport, EveryRateAndHtCapability) {
  ApRecord r;
  r.element(1, {0x02, 0x04, 0x0B, 0x16, 0x30, 0x48, 0x60, 0x6C})
      .element(45, ht_capabilities(0xFFFF, {0x01, 0x80, 0x80, 0x80}));
  const std::string text = report(r.bytes());
  EXPECT_EQ(section(text, "Support Rates:", "\n\n"),
            "Support Rates:\n1[b]  2[b]  5.5[b]  11[b]  24  36  48  54  ");
  EXPECT_EQ(section(text, "HT Capabilities:", "\n\n"),
            "HT Capabilities:\nLDPC Coding Capability.\n20MHz and 40MHz Operation is Supported.\n"
            "Spatial Multiplexing Enabled.\nCan receive PPDUs with HT-Greenfield format.\n"
            "Short GI for 20MHz.\nShort GI for 40MHz.\nTransmitter Support Tx STBC.\n"
            "Rx STBC Support.\nSupport HT-Delayed BlockAck Operation.\nMaximal A-MSDU size.\n"
            "BSS Allow use of DSSS/CCK Rates @40MHz\nDevice/BSS Support use of PSMP.\n"
            "AP allow use of 40MHz Transmissions In Neighboring BSSs.\n"
            "L-SIG TXOP Protection Support.");
  EXPECT_EQ(section(text, "Supported MCS:", "\n\n"), "Supported MCS:\n0 152331 ");
}

// Without elements the rates and MCS sections print error lines, while the HT capability and WPS
// sections are left out.
TEST(ConnectedApReport, MissingElementsPrintTheirErrorLines) {
  const std::string text = report(ApRecord().bytes());
  EXPECT_NE(text.find("\nerror. get support_rate failed.\n\nHT Capable:\n"), std::string::npos);
  EXPECT_EQ(text.find("HT Capabilities:"), std::string::npos);
  EXPECT_NE(text.find("BandWidth: 20MHz\nerror. get mcs failed.\n\n"), std::string::npos);
  EXPECT_EQ(text.find("WPS"), std::string::npos);
}

TEST(ConnectedApReport, ElementsAreNeverReadPastTheirArea) {
  struct Case {
    const char* name;
    ApRecord record;
    bool rates_found;
    bool wps_found;
  };
  // In the first case the rates element needs 2 + 9 = 11 bytes, but the area has 5 left after its
  // 6 fixed bytes. In the third, an element claiming 250 bytes ends the search, so the valid rates
  // behind it are not reached. A vendor element needs its first four bytes to match before it
  // counts as WPS, so three bytes are too few.
  const Case cases[] = {
      // The rates element claims more bytes than the area holds: the search ends there.
      {"element past the area", ApRecord().element(1, kRates).area_length(6 + 5, 0), false, false},
      // The area length reaches past the record the report reads.
      {"area past the record", ApRecord().size(331).element(1, kRates).area_length(255, 255),
       false, false},
      {"element after an overlong one", ApRecord().raw({0, 250}).element(1, kRates).area_length(),
       false, false},
      {"vendor element of another kind",
       ApRecord().element(221, {0x00, 0x50, 0xF2, 0x01, 1, 2}).element(1, kRates), true, false},
      {"vendor element of 3 bytes", ApRecord().element(221, {0x00, 0x50, 0xF2}), false, false},
  };
  for (const Case& c : cases) {
    const std::string text = report(c.record.bytes());
    EXPECT_EQ(text.find("Support Rates:") != std::string::npos, c.rates_found) << c.name;
    EXPECT_EQ(text.find("WPS") != std::string::npos, c.wps_found) << c.name;
  }
}

// With just the four identifying bytes present, the value prints as 0x00 and no type follows. The
// second record has the full element with its last byte set to 3, which prints as AP.
TEST(ConnectedApReport, AShortWpsElementReadsNothingPastItsEnd) {
  ApRecord r;
  r.element(221, {0x00, 0x50, 0xF2, 0x04});
  EXPECT_EQ(section(report(r.bytes()), "\nWPS:", "\n\n"), "\nWPS:\t0x00 \t");
  ApRecord ap;
  Bytes wps = kWps;
  wps[13] = 3;
  ap.element(221, wps);
  EXPECT_EQ(section(report(ap.bytes()), "\nWPS:", "\n\n"), "\nWPS:\t0x10 \tAP.");
}

TEST(ConnectedApReport, ElementLookupFindsTheFirstWholeElement) {
  ApRecord r;
  r.element(7, {1, 2}).element(1, {0x82}).element(1, {0x84});
  const Bytes& b = r.bytes();
  const int avail = static_cast<int>(b.size()) - kApIeHeaderOffset;
  const uint8_t* rates = rfcal_bss_get_ie(b.data() + kApIeHeaderOffset, avail, 1);
  ASSERT_NE(rates, nullptr);
  // The returned pointer is at the element's id byte: 63 fixed bytes plus the 4 bytes of element
  // 7. The data starts 2 further on, and 0x82 shows that the first of the two rates elements was
  // taken.
  EXPECT_EQ(rates - b.data(), 63 + 4);
  EXPECT_EQ(rates[2], 0x82);
  EXPECT_EQ(rfcal_bss_get_ie(b.data() + kApIeHeaderOffset, avail, 45), nullptr);
  // Only as far as the area reaches.
  Bytes cut = b;
  // The area now ends right after element 7. The rates bytes are still in the buffer and within
  // avail, so it is the area length that must stop the search.
  cut[55] = 6 + 4;
  EXPECT_EQ(rfcal_bss_get_ie(cut.data() + kApIeHeaderOffset, avail, 1), nullptr);
}

class ConnStatusTest : public htest::HandsetTest {
 protected:
  FakeDriver driver;
};

TEST_F(ConnStatusTest, ALongReplyShowsTheRecordItHolds) {
  // The record, then bytes up to the end of the reply buffer that no element reaches.
  Bytes data = full_record().bytes();
  // 1016 is the 1024-byte reply buffer less the 8-byte header, the longest data a reply can carry.
  // The filler would alter the report if the search went by the reply length instead of the area
  // length.
  data.resize(1016, 0xEE);
  driver.answer_drv_info();
  driver.answer_rf(0x2a, 0, data);
  const ToolRun run = run_tool({"conn_status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "ret: status 0 :end\n" + golden());
}

}  // namespace
}  // namespace ostrel_test
