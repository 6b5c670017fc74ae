// Eight microphones and eight outputs through one configuration, simulated exactly: the
// test clock stands still between events, every device runs one period per 20 ms when
// stepped, and the frame clock ticks when due. Each microphone's audio reaches its own array
// in order, each output plays its own blocks in order, and "firstSample" advances by exactly
// 480 per event.
#include <gtest/gtest.h>

#include "engine_rig.h"

namespace orvel::testing {
namespace {

constexpr int kDevices = 8;
constexpr int kEvents = 250;  // five seconds
constexpr std::int64_t kPeriodNs = 20'000'000;

// Sample n of device k (1-based) carries k in its high bits and n modulo 2048 in its low bits.
int code(int device, std::uint64_t n) {
  return device * 2048 + static_cast<int>(n % 2048);
}

// The 16-bit value a microphone sample code/32768 becomes in a frames event.
int converted(int value) {
  return static_cast<int>(static_cast<float>(value) / 32768.0f * 32767.0f);
}

TEST(EngineConversation, EightMicrophonesAndEightOutputsKeepTheirOwnAudioInOrder) {
  EngineRig rig(kDevices, kDevices);
  for (int k = 1; k <= kDevices; ++k) {
    rig.mic(k).setSignal(
        [k](std::uint64_t frame) { return static_cast<float>(code(k, frame)) / 32768.0f; });
  }
  rig.startWith(kDevices, kDevices);
  rig.quiesce();
  for (int k = 1; k <= kDevices; ++k) {
    for (VirtualDevice* device : {&rig.mic(k), &rig.out(k)}) {
      device->setManual(true);
      device->stall(false);
    }
  }
  // A steady state: every microphone four periods ahead, a frame due at the next period. The
  // periods come a millisecond apart, as separate deliveries of a period each: all at once
  // they would be one hand-over four periods long, for which the timeline keeps more.
  for (auto& input : rig.engine->inputs) input->ring.flush();
  for (int period = 0; period < 4; ++period) {
    for (int k = 1; k <= kDevices; ++k) ASSERT_TRUE(rig.mic(k).step(1));
    rig.clock.advance(1'000'000);
  }
  rig.engine->nextTick = TestClock::nowNs() + kPeriodNs;

  std::vector<std::uint64_t> written(kDevices, 0);
  std::vector<std::int16_t> block(480);
  while (static_cast<int>(rig.events.size()) < kEvents) {
    rig.clock.advance(kPeriodNs);
    for (int k = 1; k <= kDevices; ++k) {
      // Two periods queued ahead on every output.
      Endpoint& output = *rig.engine->outputs[static_cast<std::size_t>(k - 1)];
      while (output.ring.size() < 960) {
        for (std::size_t i = 0; i < block.size(); ++i) {
          block[i] = static_cast<std::int16_t>(code(k, written[k - 1] + i));
        }
        output.append(block.data(), block.size());
        written[k - 1] += block.size();
      }
      ASSERT_TRUE(rig.mic(k).step(1));
      ASSERT_TRUE(rig.out(k).step(1));
    }
    rig.engine->tick();
  }

  for (int e = 0; e < kEvents; ++e) {
    ASSERT_EQ(rig.events[e]["firstSample"], 480u * static_cast<unsigned>(e));
    ASSERT_EQ(rig.events[e]["frames"].size(), static_cast<std::size_t>(kDevices));
  }
  for (int k = 1; k <= kDevices; ++k) {
    SCOPED_TRACE(::testing::Message() << "microphone " << k);
    // Find where this microphone's stream starts, then follow it sample by sample.
    const int first = rig.events[0]["frames"][k - 1][0].get<int>();
    std::uint64_t n = 0;
    while (n < 2048 && converted(code(k, n)) != first) ++n;
    ASSERT_LT(n, 2048u);
    int mismatches = 0;
    for (int e = 0; e < kEvents; ++e) {
      for (const auto& sample : rig.events[e]["frames"][k - 1]) {
        if (sample.get<int>() != converted(code(k, n))) ++mismatches;
        ++n;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
  for (int k = 1; k <= kDevices; ++k) {
    SCOPED_TRACE(::testing::Message() << "output " << k);
    const std::vector<float> played = rig.out(k).played();
    const auto start =
        std::find_if(played.begin(), played.end(), [](float v) { return v != 0.0f; });
    ASSERT_GE(played.end() - start, 480 * (kEvents - 2));
    int mismatches = 0;
    for (std::ptrdiff_t i = 0; i < 480 * (kEvents - 2); ++i) {
      const float expected =
          static_cast<float>(code(k, static_cast<std::uint64_t>(i))) * 3.0517578125e-05f;
      if (start[i] != expected) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

}  // namespace
}  // namespace orvel::testing
