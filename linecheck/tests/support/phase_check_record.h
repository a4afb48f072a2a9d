// Phase-check records as the production line writes them, for the information tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace linecheck_test {

struct PhaseCheckRecord {
  std::string magic = "TK09";  // "TK09", "TK05" or "TK15"; stored as a little-endian word
  std::string sn1, sn2;        // cut to the field; a full field has no NUL
  uint32_t station_num = 0;
  std::vector<std::string> stations;  // each cut to its field
  uint32_t test_sign = 0;
  uint32_t item = 0;
};

// The record's bytes: 256 for versions 09 and 05, 492 for version 15.
std::string phase_check_bytes(const PhaseCheckRecord& r);

}  // namespace linecheck_test
