/*
 * Serialises a phase-check record into a zero-filled block. The magic picks the layout: "TK15"
 * gets the wider fields and 492 bytes, other values the 256-byte form. Texts are cut to their
 * fields and numbers are stored little-endian.
 */
#include "phase_check_record.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"

namespace linecheck_test {

namespace {

// Writes no terminator; a shorter text is padded by the zeros already in the block.
void put_text(std::string& out, size_t at, size_t len, const std::string& text) {
  std::memcpy(out.data() + at, text.data(), std::min(len, text.size()));
}

}  // namespace

std::string phase_check_bytes(const PhaseCheckRecord& r) {
  const bool v15 = r.magic == "TK15";
  std::string out(v15 ? 492 : 256, '\0');
  // The first character becomes the highest byte, so "TK09" gives 0x544B3039 and lies in the
  // record as "90KT".
  const uint32_t magic = uint32_t(uint8_t(r.magic[0])) << 24 | uint32_t(uint8_t(r.magic[1])) << 16 |
                         uint32_t(uint8_t(r.magic[2])) << 8 | uint32_t(uint8_t(r.magic[3]));
  base::store_le32(out.data(), magic);
  const size_t sn_len = v15 ? 64 : 24;
  put_text(out, 4, sn_len, r.sn1);
  put_text(out, 4 + sn_len, sn_len, r.sn2);
  const size_t count_at = v15 ? 132 : 52;
  base::store_le32(out.data() + count_at, r.station_num);
  const size_t name_len = v15 ? 15 : 10;
  const size_t flags_at = v15 ? 484 : 252;
  for (size_t i = 0; i < r.stations.size(); ++i) {
    const size_t at = count_at + 4 + name_len * i;
    // Names must not run into the flags. In the 256-byte layout the twentieth starts at 56 + 19 *
    // 10 = 246 and keeps 6 bytes; later ones are dropped.
    if (at >= flags_at) break;
    put_text(out, at, std::min(name_len, flags_at - at), r.stations[i]);
  }
  if (v15) {
    base::store_le32(out.data() + 484, r.test_sign);
    base::store_le32(out.data() + 488, r.item);
  } else {
    base::store_le16(out.data() + 252, static_cast<uint16_t>(r.test_sign));
    base::store_le16(out.data() + 254, static_cast<uint16_t>(r.item));
  }
  return out;
}

}  // namespace linecheck_test
