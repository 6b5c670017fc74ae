// The server kinds as benchmark arguments: 0 PulseAudio, 1 PipeWirePulse, 2 PipeWire,
// 3 PipeWire14Pulse, 4 PipeWire14 (the order of test::ServerKind).
#pragma once

#include <cstdint>
#include <stdexcept>

#include "sound_server.h"

namespace orvel::bench {

inline test::ServerKind serverKindArgument(std::int64_t index) {
  constexpr test::ServerKind kinds[] = {
      test::ServerKind::PulseAudio, test::ServerKind::PipeWirePulse, test::ServerKind::PipeWire,
      test::ServerKind::PipeWire14Pulse, test::ServerKind::PipeWire14};
  if (index < 0 || index >= 5) throw std::out_of_range("no server kind " + std::to_string(index));
  return kinds[index];
}

}  // namespace orvel::bench
