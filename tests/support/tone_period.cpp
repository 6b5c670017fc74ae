/*
 * Estimates a tone's frequency as the sample rate divided by the median spacing of its rising zero
 * crossings, so a few distorted periods barely matter.
 */
#include "tone_period.h"

#include <algorithm>

namespace orvel::test {

double periodFrequency(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end,
                       double level, unsigned rate) {
  if (end > samples.size()) end = samples.size();
  const double below = -level * 32768.0;
  std::vector<double> crossings;
  bool armed = false;
  for (std::size_t i = begin + 1; i < end; ++i) {
    const double a = samples[i - 1], b = samples[i];
    // Without a dip to -level first, noise around zero would count as extra crossings.
    if (a <= below) armed = true;
    if (armed && a < 0 && b >= 0) {
      // Interpolates between samples: -300 followed by 100 crosses 0.75 of a sample after the
      // first.
      crossings.push_back(static_cast<double>(i - 1) + -a / (b - a));
      armed = false;
    }
  }
  if (crossings.size() < 2) return 0.0;
  std::vector<double> periods(crossings.size() - 1);
  for (std::size_t i = 0; i + 1 < crossings.size(); ++i)
    periods[i] = crossings[i + 1] - crossings[i];
  const auto middle = periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2);
  std::nth_element(periods.begin(), middle, periods.end());
  return rate / *middle;
}

}  // namespace orvel::test
