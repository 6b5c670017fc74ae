// How closely a recording reproduces what was played: the lag found by cross-correlation, the
// gain that fits best, and the error left over (as a signal-to-noise ratio), over the whole
// run and one window at a time, so that a timeline that moves during the run shows.
#pragma once

#include <cstddef>
#include <vector>

namespace orvel::bench {

struct Alignment {
  long lag = 0;        // recording[n + lag] is reference[n]
  double gain = 0.0;   // least-squares gain of the reference at that lag
  double snrDb = 0.0;  // fitted reference against the residual, at the integer lag
  // The sub-sample part of the delay (-0.59..0.59): the reference delayed by lag + fraction
  // (band-limited interpolation) leaves the least residual, fractionalSnrDb.
  double fraction = 0.0;
  double fractionalSnrDb = 0.0;
};

// Aligns `reference` (what was played) inside `recording` (what came back), at lags from 0 to
// recording.size() - reference.size(); throws std::invalid_argument when the recording is
// shorter than the reference.
Alignment align(const std::vector<double>& reference, const std::vector<double>& recording);

struct WindowLag {
  std::size_t window = 0;  // index of the window: reference samples [window * size, + size)
  long lag = 0;            // integer lag of the best correlation within the window
  double peak = 0.0;       // lag plus the parabolic refinement of the correlation's peak
  double snrDb = 0.0;      // the window's SNR at the whole run's lag and gain
};

// Each window of `size` reference samples whose level is above -40 dBFS, aligned on its own
// within `search` samples of the whole run's lag.
std::vector<WindowLag> windowLags(const std::vector<double>& reference,
                                  const std::vector<double>& recording, const Alignment& whole,
                                  std::size_t size, long search);

}  // namespace orvel::bench
