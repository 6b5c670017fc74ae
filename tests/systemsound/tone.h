#pragma once

#include <cmath>
#include <cstddef>

namespace orvel::test {

// Amplitude of the sine at `frequency` in every `stride`-th sample (Goertzel over `count`
// frames); a sine of amplitude a whose cycles fit the window gives about a.
inline double toneAmplitude(const float* samples, std::size_t count, std::size_t stride,
                            double frequency, double rate) {
  const double w = 2.0 * 3.141592653589793 * frequency / rate;
  const double coefficient = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double s0 = samples[i * stride] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

}  // namespace orvel::test
