// The thread that hands blocks to the capture's IO block over a real sound server keeps the
// real-time rules while two players are heard: it allocates nothing and takes no lock. Over the
// PulseAudio protocol that is the mixer's thread (the server client's own thread does both, and
// is not real-time); over PipeWire's own protocol it is the client's data thread, inside the
// capture stream's process callback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "capture.h"
#include "graph_tap.h"
#include "pipewire_system_sound.h"
#include "pulse_rig.h"
#include "pulse_system_sound.h"
#include "realtime_watch.h"
#include "tap_mixer.h"

namespace orvel {
namespace {

bool insideRealtimeCode() {
  return platform::TapMixer::insideMixer() || platform::GraphTap::insideProcess();
}

[[maybe_unused]] const bool realtimeWatched = (test::alsoRealtimeWhen(&insideRealtimeCode), true);

// The platform the shipped program chooses for the kind.
std::unique_ptr<SystemSoundPlatform> platformFor(test::ServerKind kind) {
  if (test::offersPipeWireProtocol(kind)) return std::make_unique<platform::PipeWireSystemSound>();
  return std::make_unique<platform::PulseSystemSound>();
}

class RealTimePulse : public ::testing::TestWithParam<test::ServerKind> {};

TEST_P(RealTimePulse, DeliveringThreadAllocatesNothingAndLocksNothing) {
  test::PulseRig rig(GetParam());
  rig.server().applyEnvironment();
  // The players outlast the test and stop with it.
  test::ChildProcess first = rig.play(440, 20);
  test::ChildProcess second = rig.play(550, 20);
  rig.awaitStreams(2);
  const auto platform = platformFor(GetParam());
  ASSERT_TRUE(platform->processTapsAvailable());
  // Two seconds of stereo. Each player's recording opens on a connection of its own after the
  // capture starts, so the first 100 ms window may read low, and on a loaded machine under
  // AddressSanitizer the recordings can take most of a second to open: the level is judged on
  // the last half second only.
  constexpr std::size_t kHeard = 2 * 2 * 48000;
  std::vector<float> heard;
  test::resetRealtimeCounts();
  {
    Capture capture(*platform);
    ASSERT_EQ(capture.open(rig.server().pid()), "");
    std::vector<float> chunk(4096);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (heard.size() < kHeard && std::chrono::steady_clock::now() < deadline) {
      const std::size_t n = capture.ring.pop(chunk.data(), chunk.size());
      heard.insert(heard.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(capture.callbacks.load(), 100u);
    EXPECT_EQ(capture.dropped.load(), 0u);
  }
  EXPECT_EQ(test::realtimeCounts().allocations, 0);
  EXPECT_EQ(test::realtimeCounts().locks, 0);
  ASSERT_GE(heard.size(), kHeard);
  // The last half second holds both players.
  EXPECT_NEAR(test::steadyLevel(heard, heard.size() / 2, 24000, 440), 0.25, 0.03);
  EXPECT_NEAR(test::steadyLevel(heard, heard.size() / 2, 24000, 550), 0.25, 0.03);
}

INSTANTIATE_TEST_SUITE_P(Servers, RealTimePulse, ::testing::ValuesIn(test::allServerKinds()),
                         test::ServerKindName());

}  // namespace
}  // namespace orvel
