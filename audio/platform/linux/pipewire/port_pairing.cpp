/*
 * Matches a stream's output ports to input ports by channel name, trying for each output its own
 * position, then the spread to every input, then the AUX number.
 */
#include "port_pairing.h"

#include <algorithm>
#include <cstdlib>

namespace orvel::platform {
namespace {

// The n of "AUXn"; -1 for any other name.
long auxiliaryNumber(const std::string& channel) {
  // At least one character must follow the prefix, so a bare "AUX" is not read as 0.
  if (channel.size() < 4 || channel.compare(0, 3, "AUX") != 0) return -1;
  char* end = nullptr;
  const long number = std::strtol(channel.c_str() + 3, &end, 10);
  return *end == '\0' && number >= 0 ? number : -1;
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> pairPorts(
    const std::vector<ChannelPort>& outputs, const std::vector<ChannelPort>& inputs) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const ChannelPort& output : outputs) {
    const auto same = std::find_if(inputs.begin(), inputs.end(), [&](const ChannelPort& input) {
      return !output.channel.empty() && input.channel == output.channel;
    });
    const long auxiliary = auxiliaryNumber(output.channel);
    if (same != inputs.end()) {
      pairs.emplace_back(output.id, same->id);
    } else if (output.channel == "MONO" ||
               (outputs.size() == 1 && (output.channel.empty() || auxiliary == 0))) {
      for (const ChannelPort& input : inputs) pairs.emplace_back(output.id, input.id);
    } else if (auxiliary >= 0 && static_cast<std::size_t>(auxiliary) < inputs.size()) {
      // With inputs FL and FR, AUX1 of a two-port stream goes to FR, while AUX2 finds no input and
      // gets no pair.
      pairs.emplace_back(output.id, inputs[static_cast<std::size_t>(auxiliary)].id);
    }
  }
  return pairs;
}

}  // namespace orvel::platform
