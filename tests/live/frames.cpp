/*
 * Checks the shape of each frames event, then appends its samples per microphone and tracks
 * whether the events' positions are contiguous.
 */
#include "frames.h"

#include <stdexcept>
#include <string>

namespace orvel::test {

void FrameLog::add(const nlohmann::json& event) {
  const auto& frames = event.at("frames");
  if (frames.size() != samples.size()) {
    throw std::runtime_error("frames event with " + std::to_string(frames.size()) +
                             " microphones, expected " + std::to_string(samples.size()));
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].size() != 480) throw std::runtime_error("a frame of other than 480 samples");
    for (const auto& sample : frames[i]) samples[i].push_back(sample.get<std::int16_t>());
  }
  const auto first = event.at("firstSample").get<std::uint64_t>();
  // The increment runs only for a real jump, and only the first sets the index: positions 0, 480,
  // 1440 give one jump, at event 2.
  if (!firstSamples.empty() && first != firstSamples.back() + 480 && jumps++ == 0) {
    firstJump = firstSamples.size();
  }
  firstSamples.push_back(first);
}

}  // namespace orvel::test
