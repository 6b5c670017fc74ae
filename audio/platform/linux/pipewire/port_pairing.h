#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvel::platform {

// One audio port of the graph as its registry names it: its id and its channel position
// ("FL", "FR", "MONO", "AUX0"...; empty when it names none).
struct ChannelPort {
  std::uint32_t id = 0;
  std::string channel;
};

// Which input port each of a playback stream's output ports is linked to, as (output, input)
// pairs: a port goes to the input of its own position; a mono port, or a stream's only port
// when it names no position, goes to every input; "AUXn" goes to the n-th input. A position
// no input has (a surround stream's centre or rear) is left out rather than piled onto one
// side. The ports of either side may be announced one by one: a named position is never
// linked anywhere but to its own, so a pairing made before all ports were known stays right.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pairPorts(
    const std::vector<ChannelPort>& outputs, const std::vector<ChannelPort>& inputs);

}  // namespace orvel::platform
