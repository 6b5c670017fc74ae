// Which of a playback stream's output ports are linked to which input of the capture stream.
#include "port_pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvel::platform {
namespace {

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Output ports get ids from 10 up, inputs from 1 up, in the order of their channels.
std::vector<ChannelPort> ports(std::uint32_t first, const std::vector<std::string>& channels) {
  std::vector<ChannelPort> made;
  for (const std::string& channel : channels) made.push_back({first++, channel});
  return made;
}

struct PairingCase {
  const char* name;
  std::vector<std::string> outputs;
  std::vector<std::string> inputs;
  Pairs expected;
};

class PortPairing : public ::testing::TestWithParam<PairingCase> {};

TEST_P(PortPairing, LinksEachPortWhereItsChannelBelongs) {
  const PairingCase& c = GetParam();
  EXPECT_EQ(pairPorts(ports(10, c.outputs), ports(1, c.inputs)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortPairing,
    ::testing::Values(
        PairingCase{"Stereo", {"FL", "FR"}, {"FL", "FR"}, {{10, 1}, {11, 2}}},
        // The registry may announce a stream's right port before its left one.
        PairingCase{"StereoRightFirst", {"FR", "FL"}, {"FL", "FR"}, {{10, 2}, {11, 1}}},
        PairingCase{"Mono", {"MONO"}, {"FL", "FR"}, {{10, 1}, {10, 2}}},
        PairingCase{"UnnamedAlone", {""}, {"FL", "FR"}, {{10, 1}, {10, 2}}},
        PairingCase{"Auxiliaries", {"AUX0", "AUX1"}, {"FL", "FR"}, {{10, 1}, {11, 2}}},
        PairingCase{
            "AuxiliaryBeyondTheInputs", {"AUX0", "AUX1", "AUX2"}, {"FL", "FR"}, {{10, 1}, {11, 2}}},
        PairingCase{"SurroundKeepsFrontOnly",
                    {"FL", "FR", "FC", "LFE", "RL", "RR"},
                    {"FL", "FR"},
                    {{10, 1}, {11, 2}}},
        // One port of a stereo pair known, and only the other input: nothing yet, rather
        // than a link to the wrong side that would stay.
        PairingCase{"LeftBeforeTheLeftInput", {"FL"}, {"FR"}, {}},
        PairingCase{"NoInputsYet", {"FL", "FR"}, {}, {}}),
    [](const auto& pairing) { return std::string(pairing.param.name); });

}  // namespace
}  // namespace orvel::platform
