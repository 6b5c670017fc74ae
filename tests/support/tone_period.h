// The frequency of a tone that came back through a sound server which may have run short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel::test {

// Frequency of a tone at `rate` from its median period: the time between rising zero
// crossings (placed between samples by linear interpolation), each counted only once the
// signal went below -`level` (0..1) since the last one. A gap of silence where the sound
// server ran short, and the resampler's ringing at its edges, whose many small sign changes
// would pass for a higher tone when sign changes are counted, give a few long periods and no
// short ones, which the median ignores. 0 when fewer than two crossings are found.
double periodFrequency(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end,
                       double level, unsigned rate);

}  // namespace orvel::test
