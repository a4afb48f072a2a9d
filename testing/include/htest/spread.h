// The spread of a benchmark's repeated runs: least, median and greatest value.
#pragma once

#include <algorithm>
#include <vector>

namespace htest {

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

// The spread of samples (all zero when there are none); an even count takes the mean of the
// two middle values as its median.
inline Spread spread(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return {samples.front(), median, samples.back()};
}

}  // namespace htest
