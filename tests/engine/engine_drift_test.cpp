// Clock drift between a microphone and the steady clock, simulated exactly: the test clock
// stands still and moves from one event to the next (a microphone period or a due frame), the
// microphone runs its periods only when stepped, and a minute of audio is simulated. Small
// drift is absorbed by consuming 479 or 481 samples per event; large drift resynchronises, or,
// where the microphone is too slow, has silence in place of what it lacks.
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
  int waits = 0;  // due frames that waited for the microphone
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
  // A due frame that finds the microphone short of it waits for the next delivery.
  bool waiting = false;
  while (static_cast<int>(rig.events.size()) < kEvents) {
    const std::int64_t now = TestClock::nowNs();
    const auto micAt = static_cast<std::int64_t>(std::ceil(micDue));
    if (waiting || micAt <= rig.engine->nextTick) {
      rig.clock.advance(std::max<std::int64_t>(micAt - now, 0));
      if (!mic.step(1)) break;
      micDue += period;
      waiting = false;
      continue;
    }
    rig.clock.advance(std::max<std::int64_t>(rig.engine->nextTick - now, 0));
    const std::size_t before = rig.events.size();
    const std::uint64_t backlog = endpoint.ring.size();
    rig.engine->tick();
    if (rig.events.size() == before) {
      if (rig.engine->firstSample == expectedFirst) {
        ++outcome.waits;
        waiting = true;
        continue;
      }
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

// A microphone too fast for the drift correction overflows the window and resynchronises; one
// too slow keeps the frames waiting until, past the lateness limit, silence takes the place of
// what it lacks: its timeline goes on without a skip.
TEST(EngineDrift, SmallDriftIsAbsorbedAndLargeDriftResynchronisesOrIsFilled) {
  enum Expected { kAbsorbed, kResynchronises, kFilled };
  const struct {
    double drift;
    Expected outcome;
    int sign;  // of the samples consumed beyond 480 per event, when absorbed
  } cases[] = {{0.0, kAbsorbed, 0},
               {0.002, kAbsorbed, 1},
               {-0.002, kAbsorbed, -1},
               {0.01, kResynchronises, 0},
               {-0.01, kFilled, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "drift " << c.drift);
    const Expected expected = c.outcome;
    const auto outcome = simulate(c.drift, expected == kResynchronises);
    if (expected == kResynchronises) {
      EXPECT_EQ(outcome.resynchronisations, 1);
      continue;
    }
    ASSERT_EQ(outcome.events, kEvents);
    EXPECT_EQ(outcome.resynchronisations, 0);
    if (expected == kFilled) {
      EXPECT_GT(outcome.waits, 0);
      continue;
    }
    EXPECT_EQ(outcome.waits, 0);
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

// Lets the engine see two seconds of the microphone's deliveries (`samples` every `periodUs`):
// one whole second of its measure of hand-overs holds nothing but these, whatever the device
// delivered on its own before it was stepped by hand,
// then starts a timeline as "start" does: a backlog past the window resynchronises, and the
// next frame is due when a backlog for such deliveries has come.
void startTimelineAfter(EngineRig& rig, Endpoint& endpoint, std::int64_t periodUs,
                        std::uint32_t samples) {
  constexpr std::int64_t kMs = 1'000'000;
  const std::vector<float> block(samples, 0.0f);
  std::int64_t delivered = 0;
  for (std::int64_t ms = 1; ms <= 2200; ++ms) {
    rig.clock.advance(kMs);
    while ((delivered + 1) * periodUs <= ms * 1000) {
      endpoint.process(nullptr, block.data(), samples);
      ++delivered;
    }
    rig.engine->tick();
  }
  rig.events.clear();
  const std::vector<float> overflow(12000, 0.0f);
  ASSERT_TRUE(endpoint.ring.push(overflow.data(), overflow.size()));
  endpoint.lastCallbackMs.store(TestClock::nowMs());
  rig.engine->nextTick = TestClock::nowNs();
  const std::uint64_t before = rig.engine->firstSample;
  rig.engine->tick();
  ASSERT_TRUE(rig.events.empty());
  ASSERT_EQ(rig.engine->firstSample, before + 24000);
}

// However large its deliveries: 120 samples every 5 ms, 512 every 21.3 ms (pipewire-pulse at
// the graph's default cycle), 1024 every 42.7 ms (a graph at a 2048-sample quantum), the
// timeline starts with the backlog that leaves room for them.
TEST(EngineDrift, AMicrophoneThatKeepsTimeIsNeverResampledWhereverItsDeliveriesFall) {
  constexpr std::int64_t kMs = 1'000'000;
  const struct {
    std::int64_t periodUs;
    std::uint32_t samples;
    std::int64_t firstDueNs;
    std::int64_t firstDueWhileWaitingNs;  // where the tick waits for the hand-over
  } deliveries[] = {{5000, 120, 80 * kMs, 60 * kMs},
                    {21333, 512, 82'666'666, 62'666'666},
                    {42667, 1024, 125'333'333, 125'333'333}};
  for (const auto& delivery : deliveries) {
    for (const bool whileWaiting : {false, true}) {
      // Up to half a frame late: where a delivery falls against the ticks, or how late it is.
      for (const std::int64_t lateMs : {0, 1, 4, 6, 9}) {
        SCOPED_TRACE(::testing::Message()
                     << delivery.samples << " samples, "
                     << (whileWaiting ? "callbacks while waiting, " : "") << lateMs << " ms late");
        EngineRig rig(1, 0, whileWaiting ? &callbacksRunWhileWaiting : nullptr);
        rig.startWith(1, 0);
        rig.quiesce();
        rig.mic(1).setManual(true);
        rig.mic(1).stall(false);
        Endpoint& endpoint = *rig.engine->inputs[0];
        ASSERT_NO_FATAL_FAILURE(
            startTimelineAfter(rig, endpoint, delivery.periodUs, delivery.samples));
        const std::int64_t begin = TestClock::nowNs();

        const std::vector<float> block(delivery.samples, 0.0f);
        std::int64_t delivered = 0;  // whole deliveries
        std::vector<std::uint64_t> taken;
        bool handedOver = false;  // since the last frame
        for (std::int64_t ms = 1; ms <= 4000; ++ms) {
          rig.clock.advance(kMs);
          // Delivery n carries what the device captured up to n periods.
          while ((delivered + 1) * delivery.periodUs + lateMs * 1000 <= ms * 1000) {
            endpoint.process(nullptr, block.data(), delivery.samples);
            ++delivered;
            handedOver = true;
          }
          // Where the callbacks run while the thread waits, a due tick waits for the next
          // hand-over, up to a period past its time.
          if (whileWaiting && !handedOver && TestClock::nowNs() < rig.engine->nextTick + 20 * kMs) {
            continue;
          }
          const std::uint64_t read = endpoint.ring.readPosition();
          const std::size_t events = rig.events.size();
          rig.engine->tick();
          if (rig.events.size() != events) {
            taken.push_back(endpoint.ring.readPosition() - read);
            handedOver = false;
          }
        }
        const std::int64_t firstDue = rig.engine->nextTick - begin - 20 * kMs * taken.size();
        EXPECT_EQ(firstDue, whileWaiting ? delivery.firstDueWhileWaitingNs : delivery.firstDueNs);
        ASSERT_GE(taken.size(), 190u);
        // A tick that waits for the hand-over of deliveries a little over a period apart finds
        // its first frames a few samples short of the lower threshold, where the deliveries
        // fall against them, and stretches them by a sample (in exchange for a period less
        // latency); from then on, and everywhere else, no frame is resampled.
        const std::size_t settling = whileWaiting && delivery.samples == 512 ? 10 : 0;
        for (std::size_t i = 0; i < taken.size(); ++i) {
          if (i < settling) {
            ASSERT_GE(taken[i], 479u) << "event " << i;
            ASSERT_LE(taken[i], 480u) << "event " << i;
            continue;
          }
          ASSERT_EQ(taken[i], 480u) << "event " << i;
        }
      }
    }
  }
}

// A delivery the server never makes (a graph that loses a cycle while it changes its quantum)
// leaves the backlog a hand-over short in one step; the drift correction makes up for it
// without a resynchronisation, whether the device hands over 480 or 1024 samples at a time.
TEST(EngineDrift, ALostDeliveryIsAbsorbedWithoutAResynchronisation) {
  constexpr std::int64_t kMs = 1'000'000;
  const struct {
    std::int64_t periodUs;
    std::uint32_t samples;
    int lost;  // deliveries lost in a row
  } cases[] = {{20000, 480, 1}, {20000, 480, 3}, {42667, 1024, 2}, {21333, 512, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lost << " of " << c.samples << " lost");
    EngineRig rig(1, 0);
    rig.startWith(1, 0);
    rig.quiesce();
    Endpoint& endpoint = *rig.engine->inputs[0];
    ASSERT_NO_FATAL_FAILURE(startTimelineAfter(rig, endpoint, c.periodUs, c.samples));
    const std::uint64_t first = rig.engine->firstSample;
    const std::vector<float> block(c.samples, 0.0f);
    std::int64_t delivered = 0;
    for (std::int64_t ms = 1; ms <= 20000; ++ms) {
      rig.clock.advance(kMs);
      while ((delivered + 1) * c.periodUs <= ms * 1000) {
        ++delivered;
        // Two seconds in, the graph drops deliveries.
        if (delivered * c.periodUs > 2'000'000 &&
            delivered * c.periodUs <= 2'000'000 + c.lost * c.periodUs) {
          continue;
        }
        endpoint.process(nullptr, block.data(), c.samples);
      }
      rig.engine->tick();
    }
    ASSERT_GE(rig.events.size(), 990u);
    for (std::size_t i = 0; i < rig.events.size(); ++i) {
      ASSERT_EQ(rig.events[i]["firstSample"], first + 480 * i) << "event " << i;
    }
  }
}

// A server that pauses its graph (as it does while it changes its rate) delivers nothing for
// a few hundred milliseconds and then hands on what it captured meanwhile at once: the frames
// wait for it and catch up, without a resynchronisation, as long as the device stays healthy.
TEST(EngineDrift, AMicrophonePausedForLessThanTheHealthLimitIsCaughtUpWith) {
  constexpr std::int64_t kMs = 1'000'000;
  for (const std::int64_t pauseMs : {150, 400, 700}) {
    SCOPED_TRACE(::testing::Message() << pauseMs << " ms pause");
    EngineRig rig(1, 0);
    rig.startWith(1, 0);
    rig.quiesce();
    Endpoint& endpoint = *rig.engine->inputs[0];
    ASSERT_NO_FATAL_FAILURE(startTimelineAfter(rig, endpoint, 20000, 480));
    const std::uint64_t first = rig.engine->firstSample;
    const std::vector<float> block(480, 0.0f);
    std::int64_t delivered = 0;
    for (std::int64_t ms = 1; ms <= 6000; ++ms) {
      rig.clock.advance(kMs);
      while ((delivered + 1) * 20 <= ms && (ms < 2000 || ms >= 2000 + pauseMs)) {
        endpoint.process(nullptr, block.data(), 480);
        ++delivered;
      }
      ASSERT_EQ(failure([&] { rig.engine->tick(); }), "");
    }
    ASSERT_GE(rig.events.size(), 290u);
    for (std::size_t i = 0; i < rig.events.size(); ++i) {
      ASSERT_EQ(rig.events[i]["firstSample"], first + 480 * i) << "event " << i;
    }
  }
}

}  // namespace
}  // namespace orvel::testing
