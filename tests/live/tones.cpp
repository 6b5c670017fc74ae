/*
 * Makes signals of known frequency, level or position, and measures the samples that come back.
 * The level checks all rest on the two-ended rms(), which steadyLevel(), firstLoudBlock() and
 * loudBlocks() apply to whole blocks of kFrame samples, leaving out a shorter remainder. The ramp
 * functions work as a pair: rampPosition() undoes rampSample(). Nothing here keeps state between
 * calls.
 */
#include "tones.h"

#include <algorithm>
#include <cmath>

namespace orvel::test {

std::vector<std::int16_t> tone(double hz, double amplitude, std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const double phase = 2.0 * M_PI * hz * static_cast<double>(i) / kRate;
    // The scale is 32767 and not 32768 so that an amplitude of 1.0 still fits in 16 bits at the
    // positive peak.
    out[i] = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::sin(phase)));
  }
  return out;
}

double rms(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end) {
  if (end > samples.size()) end = samples.size();
  if (begin >= end) return 0.0;
  double sum = 0.0;
  for (std::size_t i = begin; i < end; ++i) sum += (samples[i] / 32768.0) * (samples[i] / 32768.0);
  return std::sqrt(sum / static_cast<double>(end - begin));
}

double rms(const std::vector<std::int16_t>& samples) {
  return rms(samples, 0, samples.size());
}

double steadyLevel(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end) {
  if (end > samples.size()) end = samples.size();
  std::vector<double> levels;
  for (std::size_t block = begin; block + kFrame <= end; block += kFrame) {
    levels.push_back(rms(samples, block, block + kFrame));
  }
  if (levels.empty()) return 0.0;
  const auto middle = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2);
  std::nth_element(levels.begin(), middle, levels.end());
  if (levels.size() % 2 == 1) return *middle;
  // With four levels, middle is the third smallest, and the largest of those before it is the
  // second; the median is their mean.
  return (*middle + *std::max_element(levels.begin(), middle)) / 2.0;
}

double frequency(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end) {
  if (end > samples.size()) end = samples.size();
  if (begin + 1 >= end) return 0.0;
  std::size_t crossings = 0;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  // At 1000 Hz a block of 480 samples has about 40 crossings: 40 * 24000 / 2 / 480 = 1000. One
  // crossing more or less moves the result by 25 Hz.
  return static_cast<double>(crossings) * kRate / 2.0 / static_cast<double>(end - begin);
}

std::size_t firstLoudBlock(const std::vector<std::int16_t>& samples, double level,
                           std::size_t from) {
  for (std::size_t begin = from; begin + kFrame <= samples.size(); begin += kFrame) {
    // The index counts from the start of samples, not from `from`.
    if (rms(samples, begin, begin + kFrame) > level) return begin;
  }
  return samples.size();
}

std::size_t loudBlocks(const std::vector<std::int16_t>& samples, double level) {
  std::size_t count = 0;
  for (std::size_t begin = 0; begin + kFrame <= samples.size(); begin += kFrame) {
    if (rms(samples, begin, begin + kFrame) > level) ++count;
  }
  return count;
}

std::int16_t rampSample(std::uint64_t position) {
  return static_cast<std::int16_t>(4 * static_cast<int>(position % kRampPeriod) - 16384);
}

std::uint64_t rampPosition(std::int16_t received) {
  // A value off by one is a quarter step and rounds away: -16383 gives 0.25, so position 0.
  const long step = std::lround((static_cast<double>(received) + 16384.0) / 4.0);
  // Samples below -16384 give a negative step, which the added period wraps back into range: -1
  // becomes 8191.
  return static_cast<std::uint64_t>((step % static_cast<long>(kRampPeriod) + kRampPeriod) %
                                    kRampPeriod);
}

std::int16_t delivered(std::int16_t written) {
  const float value = static_cast<float>(written) / 32768.0f;
  // The cast truncates toward zero: 16384 becomes 0.5, then 16383.5, and is delivered as 16383.
  return static_cast<std::int16_t>(value * 32767.0f);
}

}  // namespace orvel::test
