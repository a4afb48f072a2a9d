// An Annex-B stream cut into its NAL units and access units. Header only: the benchmark's
// clients use it without the rest of the test support.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirafon_test {

// The NAL units of an Annex-B stream, each with its start code.
inline std::vector<std::string> nal_units(const std::string& stream) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<std::string> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    units.push_back(stream.substr(starts[k], end - starts[k]));
  }
  return units;
}

inline int nal_type(const std::string& unit) {
  const size_t code = unit.size() > 2 && unit[2] == 1 ? 3 : 4;
  return unit.size() > code ? static_cast<uint8_t>(unit[code]) & 0x1F : -1;
}

// The stream's parameter sets and its access units (other units go with the next picture).
struct AccessUnits {
  std::string sps;
  std::string pps;
  std::vector<std::string> units;
};

inline AccessUnits split_access_units(const std::string& stream) {
  AccessUnits result;
  std::string pending;
  for (const std::string& unit : nal_units(stream)) {
    const int type = nal_type(unit);
    if (type == 7) {
      result.sps = unit;
    } else if (type == 8) {
      result.pps = unit;
    } else {
      pending += unit;
      if (type == 1 || type == 5) {
        result.units.push_back(pending);
        pending.clear();
      }
    }
  }
  return result;
}

}  // namespace mirafon_test
