// Clock drift between a microphone and the steady clock, simulated exactly: the test clock
// stands still and moves from one event to the next (a microphone period or a due frame), the
// microphone runs its periods only when stepped, and a minute of audio is simulated. Small
// drift is absorbed by consuming 479 or 481 samples per event; large drift resynchronises.
#include <gtest/gtest.h>

#include <cmath>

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
  const std::uint64_t readBefore = endpoint.ring.readIndex.load();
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
  outcome.consumedBeyond480 =
      static_cast<std::int64_t>(endpoint.ring.readIndex.load() - readBefore) -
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

}  // namespace
}  // namespace orvel::testing
