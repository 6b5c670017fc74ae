// Clock drift between a microphone and the steady clock, simulated exactly: the test clock
// stands still and moves from one event to the next (a microphone period or a due frame), the
// microphone runs its periods only when stepped, and a minute of audio is simulated. Small
// drift is absorbed by consuming 479 or 481 samples per event; large drift resynchronises.
// A microphone whose clock keeps time starts every timeline inside the window and is never
// resampled.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "engine_rig.h"

namespace orvel::testing {
namespace {

constexpr int kEvents = 3000;  // one minute of 20 ms frames

struct Outcome {
  int events = 0;
  int resynchronisations = 0;
  // Samples taken from the ring (flushes included) minus 480 per event.
  std::int64_t consumedBeyond480 = 0;
  std::uint64_t largestBacklog = 0;
  std::uint64_t smallestBacklog = SampleRing::kCapacity;
};

// Runs kEvents frame periods with the microphone's clock `drift` faster (positive) or slower,
// or until the first resynchronisation when `untilResynchronised`.
Outcome simulate(double drift, bool untilResynchronised) {
  EngineRig rig(1, 0);
  rig.startWith(1, 0);
  rig.quiesce();
  VirtualDevice& mic = rig.mic(1);
  mic.setManual(true);
  mic.stall(false);
  Endpoint& endpoint = *rig.engine->inputs[0];
  // A steady state to start from: 80 ms queued, a frame due now.
  endpoint.ring.flush();
  std::vector<float> queued(1920, 0.0f);
  endpoint.ring.push(queued.data(), queued.size());
  endpoint.lastCallbackMs.store(TestClock::nowMs());
  rig.engine->nextTick = TestClock::nowNs();

  const double period = 20'000'000.0 / (1.0 + drift);
  double micDue = static_cast<double>(TestClock::nowNs()) + period;
  const std::uint64_t readBefore = endpoint.ring.readPosition();
  std::uint64_t expectedFirst = rig.engine->firstSample;
  Outcome outcome;
  while (static_cast<int>(rig.events.size()) < kEvents) {
    const std::int64_t now = TestClock::nowNs();
    const auto micAt = static_cast<std::int64_t>(std::ceil(micDue));
    if (micAt <= rig.engine->nextTick) {
      rig.clock.advance(micAt - now);
      if (!mic.step(1)) break;
      micDue += period;
      continue;
    }
    rig.clock.advance(rig.engine->nextTick - now);
    const std::size_t before = rig.events.size();
    const std::uint64_t backlog = endpoint.ring.size();
    rig.engine->tick();
    if (rig.events.size() == before) {
      ++outcome.resynchronisations;
      if (untilResynchronised) break;
      expectedFirst = rig.engine->firstSample;
      continue;
    }
    outcome.largestBacklog = std::max(outcome.largestBacklog, backlog);
    outcome.smallestBacklog = std::min(outcome.smallestBacklog, backlog);
    if (rig.events.back()["firstSample"] != expectedFirst) break;
    expectedFirst += 480;
  }
  outcome.events = static_cast<int>(rig.events.size());
  outcome.consumedBeyond480 = static_cast<std::int64_t>(endpoint.ring.readPosition() - readBefore) -
                              480 * static_cast<std::int64_t>(outcome.events);
  return outcome;
}

TEST(EngineDrift, SmallDriftIsAbsorbedAndLargeDriftResynchronises) {
  const struct {
    double drift;
    bool absorbed;
    int sign;  // of the samples consumed beyond 480 per event, when absorbed
  } cases[] = {
      {0.0, true, 0}, {0.002, true, 1}, {-0.002, true, -1}, {0.01, false, 0}, {-0.01, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "drift " << c.drift);
    const Outcome outcome = simulate(c.drift, !c.absorbed);
    if (!c.absorbed) {
      EXPECT_EQ(outcome.resynchronisations, 1);
      continue;
    }
    ASSERT_EQ(outcome.events, kEvents);
    EXPECT_EQ(outcome.resynchronisations, 0);
    EXPECT_GE(outcome.smallestBacklog, 480u);
    EXPECT_LE(outcome.largestBacklog, 5760u);
    // A fast microphone is drained with 481-sample events, a slow one with 479.
    const std::int64_t beyond = outcome.consumedBeyond480;
    EXPECT_EQ((beyond > 0) - (beyond < 0), c.sign) << beyond;
  }
}

// A wait that runs the device callbacks itself, as the PulseAudio-protocol backend's does: the
// tick then waits for the hand-over, and a timeline's first frame is due a period earlier.
bool callbacksRunWhileWaiting(ma_context*, int, Readiness,
                              std::chrono::steady_clock::time_point deadline,
                              const std::function<bool()>& done, const std::function<bool()>*) {
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(EngineDrift, AMicrophoneThatKeepsTimeIsNeverResampledWhereverItsDeliveriesFall) {
  constexpr std::int64_t kMs = 1'000'000;
  constexpr std::int64_t kDeliveryMs = 5;
  constexpr std::uint32_t kDeliverySamples = 120;
  for (const bool whileWaiting : {false, true}) {
    // Up to half a period late: where a delivery falls against the ticks, or how late it is.
    for (const std::int64_t lateMs : {0, 1, 4, 6, 9}) {
      SCOPED_TRACE(::testing::Message()
                   << (whileWaiting ? "callbacks while waiting, " : "") << lateMs << " ms late");
      EngineRig rig(1, 0, whileWaiting ? &callbacksRunWhileWaiting : nullptr);
      rig.startWith(1, 0);
      rig.quiesce();
      rig.mic(1).setManual(true);
      rig.mic(1).stall(false);
      Endpoint& endpoint = *rig.engine->inputs[0];
      // An empty backlog resynchronises: a timeline starts now, as after "start".
      endpoint.ring.flush();
      endpoint.lastCallbackMs.store(TestClock::nowMs());
      rig.engine->nextTick = TestClock::nowNs();
      rig.engine->tick();
      ASSERT_TRUE(rig.events.empty());
      const std::int64_t begin = TestClock::nowNs();

      const std::vector<float> block(kDeliverySamples, 0.0f);
      std::int64_t delivered = 0;  // whole deliveries
      std::vector<std::uint64_t> taken;
      for (std::int64_t ms = 1; ms <= 2000; ++ms) {
        rig.clock.advance(kMs);
        // Delivery n carries what the device captured up to n times 5 ms.
        while ((delivered + 1) * kDeliveryMs + lateMs <= ms) {
          endpoint.process(nullptr, block.data(), kDeliverySamples);
          ++delivered;
        }
        const std::uint64_t read = endpoint.ring.readPosition();
        const std::size_t events = rig.events.size();
        rig.engine->tick();
        if (rig.events.size() != events) taken.push_back(endpoint.ring.readPosition() - read);
      }
      const std::int64_t firstDue = rig.engine->nextTick - begin - 20 * kMs * taken.size();
      EXPECT_EQ(firstDue, whileWaiting ? 60 * kMs : 80 * kMs);
      ASSERT_GE(taken.size(), 95u);
      for (std::size_t i = 0; i < taken.size(); ++i) {
        ASSERT_EQ(taken[i], 480u) << "event " << i;
      }
    }
  }
}

}  // namespace
}  // namespace orvel::testing
