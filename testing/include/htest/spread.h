// The spread of a benchmark's repeated runs: least, median and greatest value; runs of a
// figure and its anchor in turn; the machine's load beside them.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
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

// Runs anchor and figure one after the other, rounds times, the anchor first in even rounds
// and second in odd ones; gives the anchor's results and the figure's, in round order.
template <typename Anchor, typename Figure>
auto alternate(int rounds, Anchor anchor, Figure figure) {
  std::pair<std::vector<decltype(anchor())>, std::vector<decltype(figure())>> results;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      results.first.push_back(anchor());
      results.second.push_back(figure());
    } else {
      results.second.push_back(figure());
      results.first.push_back(anchor());
    }
  }
  return results;
}

// "load average 1.52 1.20 0.98" (over 1, 5 and 15 minutes), or "load average unknown".
inline std::string load_average() {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) return "load average unknown";
  char text[64];
  std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

}  // namespace htest
