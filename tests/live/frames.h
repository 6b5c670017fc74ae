// The audio of frames events joined into one timeline per microphone.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace orvel::test {

class FrameLog {
 public:
  explicit FrameLog(std::size_t microphones) : samples(microphones) {}

  // Appends one frames event; throws when its shape is wrong.
  void add(const nlohmann::json& event);

  std::vector<std::vector<std::int16_t>> samples;  // per microphone, every event joined
  std::vector<std::uint64_t> firstSamples;         // per event
  // Events whose "firstSample" is not the previous one's + 480 (resynchronisations).
  std::size_t jumps = 0;
  std::size_t firstJump = 0;  // index of the first event that jumped
};

}  // namespace orvel::test
