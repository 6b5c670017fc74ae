// The frame clock over virtual devices with the devices quiet and the test clock frozen, so
// that each tick sees exactly the backlog, lateness and callback times a case sets: the
// backlog window and drift thresholds, the lateness limit, catch-up events, the health check
// and its order, the frames event and its 16-bit conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine_rig.h"
#include "frame_math.h"

namespace orvel::testing {
namespace {

using nlohmann::json;

// Nanoseconds in a millisecond: nextTick and nowNs() count nanoseconds, while lastCallbackMs
// counts milliseconds.
constexpr std::int64_t kMs = 1'000'000;
// The tick's error is this prefix followed by the key of a single endpoint, such as
// "native:in:mic2".
const std::string kUnhealthy = "Audio device stopped, changed route, or exceeded its buffer: ";

// An active configuration whose devices are quiet and whose clock stands still.
class TickTest : public ::testing::Test {
 protected:
  // The order matters: the devices need a running clock to start, quiesce() then freezes it, and
  // the callback times are set last, so that they equal the frozen time.
  TickTest() : rig(2, 2) {
    rig.startWith(2, 2);
    rig.quiesce();
    freshen();
  }

  // Every endpoint called back just now.
  void freshen() {
    for (auto* list : {&rig.engine->inputs, &rig.engine->outputs}) {
      for (auto& endpoint : *list) endpoint->lastCallbackMs.store(TestClock::nowMs());
    }
  }

  // Replaces a microphone's backlog with `count` samples of value(i).
  void fill(std::size_t mic, std::size_t count, const std::function<float(std::size_t)>& value) {
    SampleRing& ring = rig.engine->inputs.at(mic)->ring;
    // The test thread acts here as the ring's consumer (flush) and as its producer (push), so the
    // device must be quiet. A count of 0 just leaves the ring empty.
    ring.flush();
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = value(i);
    ASSERT_TRUE(ring.push(samples.data(), samples.size()));
  }

  // Sample i holds i/1024, which a float represents exactly, so an output value tells which
  // backlog position it came from. The at most 481 samples a frame consumes stay below 0.47 and
  // are not clipped.
  void fillAll(std::size_t count) {
    for (std::size_t mic = 0; mic < rig.engine->inputs.size(); ++mic) {
      fill(mic, count, [](std::size_t i) { return static_cast<float>(i) / 1024.0f; });
    }
  }

  // The frame clock is due `lateNs` ago.
  void due(std::int64_t lateNs) { rig.engine->nextTick = TestClock::nowNs() - lateNs; }

  std::size_t backlog(std::size_t mic) { return rig.engine->inputs.at(mic)->ring.size(); }

  EngineRig rig;
};

// A backlog short of a frame is waited for instead of resynchronising.
TEST_F(TickTest, BacklogDecidesHowManySamplesAreConsumedOrWhetherToResynchronise) {
  enum Outcome { kFrame, kWaits, kResynchronises };
  struct Case {
    std::size_t backlog;
    Outcome outcome;
    std::size_t consumed;
  };
  // Each threshold is tested on both sides: below 480 the tick waits, up to 1199 it takes 479
  // samples so that the backlog grows, from 1200 to 2400 it takes 480, above that 481 to shrink
  // it, and beyond 5760 it gives up the backlog.
  const Case cases[] = {
      {0, kWaits, 0},      {479, kWaits, 0},          {480, kFrame, 479},  {959, kFrame, 479},
      {1199, kFrame, 479}, {1200, kFrame, 480},       {2400, kFrame, 480}, {2401, kFrame, 481},
      {5760, kFrame, 481}, {5761, kResynchronises, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "backlog " << c.backlog);
    rig.events.clear();
    fillAll(c.backlog);
    due(0);
    const std::int64_t dueAt = rig.engine->nextTick;
    const std::uint64_t first = rig.engine->firstSample;
    rig.engine->tick();
    // Waiting leaves the due time as it was, so a later tick tries the same frame again.
    if (c.outcome == kWaits) {
      EXPECT_TRUE(rig.events.empty());
      EXPECT_EQ(rig.engine->firstSample, first);
      EXPECT_EQ(rig.engine->nextTick, dueAt);
      EXPECT_EQ(backlog(0), c.backlog);
      continue;
    }
    // At 480 samples per 20 ms, the jump of 24000 in firstSample is one second. It marks the gap
    // in the timeline, and the 80 ms until the next frame let 1920 new samples gather.
    if (c.outcome == kResynchronises) {
      EXPECT_TRUE(rig.events.empty());
      EXPECT_EQ(rig.engine->firstSample, first + 24000);
      EXPECT_EQ(backlog(0), 0u);
      EXPECT_EQ(backlog(1), 0u);
      EXPECT_EQ(rig.engine->nextTick, TestClock::nowNs() + 80 * kMs);
      continue;
    }
    ASSERT_EQ(rig.events.size(), 1u);
    const json& event = rig.events[0];
    EXPECT_EQ(event["firstSample"], first);
    EXPECT_EQ(rig.engine->firstSample, first + 480);
    // The next due time is counted from the previous one and not from the current time, so
    // lateness does not accumulate.
    EXPECT_EQ(rig.engine->nextTick, dueAt + 20 * kMs);
    EXPECT_EQ(backlog(0), c.backlog - c.consumed);
    EXPECT_EQ(backlog(1), c.backlog - c.consumed);
    // The consumed samples (value i/1024) are spread over exactly 480 output samples.
    const auto& frame = event["frames"][0];
    ASSERT_EQ(frame.size(), 480u);
    EXPECT_EQ(frame[0], 0);
    // The last output sample lands exactly on the last consumed one. With 481 consumed that is
    // 480/1024 * 32767 = 15359.53, cut to 15359.
    const double last = static_cast<double>(c.consumed - 1) / 1024.0 * 32767.0;
    EXPECT_EQ(frame[479].get<int>(), static_cast<int>(last));
    for (std::size_t j = 0; j < 480; ++j) {
      // Output sample j lies at j * (consumed - 1) / 479 in the backlog, between two samples
      // unless 480 are consumed. With 481, j = 240 reads position 240.5. The tolerance of 1 covers
      // the truncation to whole numbers.
      const double position = static_cast<double>(j) * static_cast<double>(c.consumed - 1) / 479.0;
      EXPECT_NEAR(frame[j].get<double>(), position / 1024.0 * 32767.0, 1.0) << "sample " << j;
    }
  }
}

// The window and the thresholds follow the buffers a microphone hands over: 480 samples
// every 20 ms (or smaller ones more often) keep 1200..2400 and start at 80 ms, 1024 every
// 42.7 ms keep 1744..3488 and start at 125 ms; room is made for 2048 at the most.
TEST(BacklogLimits, FollowTheLargestHandOver) {
  // In these rows slowBelow is 720 plus the hand-over, which counts as at least 480 and at most
  // 2048; fastAbove is twice slowBelow, and start is fastAbove less one frame of 480. For 1024
  // that gives 1744, 3488 and 3008.
  const struct {
    std::uint64_t handOver;
    BacklogLimits limits;
  } cases[] = {
      {0, {1200, 2400, 5760, 1920}},    {120, {1200, 2400, 5760, 1920}},
      {480, {1200, 2400, 5760, 1920}},  {512, {1232, 2464, 5760, 1984}},
      {1024, {1744, 3488, 5760, 3008}}, {2048, {2768, 5536, 9632, 5056}},
      {4169, {2768, 5536, 9632, 5056}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handOver);
    const BacklogLimits limits = backlogLimitsFor(c.handOver);
    EXPECT_EQ(limits.slowBelow, c.limits.slowBelow);
    EXPECT_EQ(limits.fastAbove, c.limits.fastAbove);
    EXPECT_EQ(limits.most, c.limits.most);
    EXPECT_EQ(limits.start, c.limits.start);
    // Both thresholds belong to the window: a backlog exactly on either one still consumes 480
    // samples.
    EXPECT_EQ(samplesToConsume(limits.slowBelow - 1, limits), 479u);
    EXPECT_EQ(samplesToConsume(limits.slowBelow, limits), 480u);
    EXPECT_EQ(samplesToConsume(limits.fastAbove, limits), 480u);
    EXPECT_EQ(samplesToConsume(limits.fastAbove + 1, limits), 481u);
  }
}

TEST_F(TickTest, LatenessBeyondOneHundredMillisecondsResynchronises) {
  struct Case {
    std::int64_t lateNs;
    bool resynchronises;
  };
  // The limit is inclusive: exactly 100 ms late still yields a frame, one nanosecond more
  // resynchronises.
  const Case cases[] = {{0, false},         {99 * kMs, false},
                        {100 * kMs, false}, {100 * kMs + 1, true},
                        {101 * kMs, true},  {5000 * kMs, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "late by " << c.lateNs << " ns");
    rig.events.clear();
    // 1500 lies inside the window of 1200 to 2400 samples, so the lateness alone decides the
    // outcome.
    fillAll(1500);
    due(c.lateNs);
    const std::int64_t dueAt = rig.engine->nextTick;
    const std::uint64_t first = rig.engine->firstSample;
    rig.engine->tick();
    EXPECT_EQ(rig.events.size(), c.resynchronises ? 0u : 1u);
    EXPECT_EQ(rig.engine->firstSample, first + (c.resynchronises ? 24000 : 480));
    EXPECT_EQ(rig.engine->nextTick,
              c.resynchronises ? TestClock::nowNs() + 80 * kMs : dueAt + 20 * kMs);
    EXPECT_EQ(backlog(0), c.resynchronises ? 0u : 1500u - 480u);
  }
}

// A microphone whose delivery comes late holds the frame until the audio is there, and the
// frames catch up. What it still lacks once the frame is past the lateness limit never came:
// silence takes its place, and the timeline goes on without resynchronising.
TEST_F(TickTest, AMicrophoneShortOfAFrameIsWaitedForAndThenFilledWithSilence) {
  const std::uint64_t first = rig.engine->firstSample;
  // One short microphone is enough to hold the frame for both, although the other has plenty.
  fill(0, 300, [](std::size_t) { return 0.0f; });
  fill(1, 1500, [](std::size_t) { return 0.0f; });
  due(0);
  const std::int64_t dueAt = rig.engine->nextTick;
  rig.engine->tick();
  EXPECT_TRUE(rig.events.empty());
  rig.clock.advance(60 * kMs);
  freshen();
  rig.engine->tick();
  EXPECT_TRUE(rig.events.empty());
  const std::vector<float> late(900, 0.0f);
  // 300 + 900 samples make 1200, a backlog inside the window. The frame that was held comes out
  // under its old number, and the next one is due 20 ms after the old due time.
  ASSERT_TRUE(rig.engine->inputs[0]->ring.push(late.data(), late.size()));
  rig.engine->tick();
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0]["firstSample"], first);
  EXPECT_EQ(rig.engine->nextTick, dueAt + 20 * kMs);

  rig.events.clear();
  fill(0, 300, [](std::size_t) { return 0.5f; });
  fill(1, 1500, [](std::size_t) { return 0.5f; });
  due(0);
  rig.engine->tick();
  // Exactly 100 ms late the tick still waits; the single nanosecond added below takes the frame
  // past the limit.
  rig.clock.advance(100 * kMs);
  freshen();
  rig.engine->tick();
  EXPECT_TRUE(rig.events.empty());
  rig.clock.advance(1);
  rig.engine->tick();
  ASSERT_EQ(rig.events.size(), 1u);
  // The number follows directly on the first event's, without the jump of 24000 that a
  // resynchronisation makes.
  EXPECT_EQ(rig.events[0]["firstSample"], first + 480);
  const auto& filled = rig.events[0]["frames"][0];
  // 0.5 * 32767 = 16383.5 is cut to 16383. Index 298 still lies in the 300 samples that were there
  // and index 479 in the silence; the second microphone had enough audio and keeps its own to the
  // end.
  EXPECT_EQ(filled[0], 16383);
  EXPECT_EQ(filled[298], 16383);
  EXPECT_EQ(filled[479], 0);
  EXPECT_EQ(rig.events[0]["frames"][1][479], 16383);
  EXPECT_EQ(backlog(0), 0u);
  EXPECT_EQ(backlog(1), 1500u - 480u);
}

TEST_F(TickTest, NothingHappensBeforeTheFrameIsDue) {
  fillAll(1500);
  // A failed endpoint raises no error here because the tick looks at the due time before it checks
  // health.
  rig.engine->inputs[0]->failed.store(true);
  rig.engine->nextTick = TestClock::nowNs() + 1;
  const std::uint64_t first = rig.engine->firstSample;
  EXPECT_EQ(failure([&] { rig.engine->tick(); }), "");
  EXPECT_TRUE(rig.events.empty());
  EXPECT_EQ(rig.engine->firstSample, first);
  EXPECT_EQ(backlog(0), 1500u);
}

TEST_F(TickTest, LateTickIsFollowedByCatchUpEventsFromThePreviousDueTime) {
  // Four frames at 481 samples take the backlog from 5000 to 3076, so it neither runs short nor
  // passes the resynchronising limit of 5760.
  fillAll(5000);
  due(60 * kMs);
  // Frames were due 60, 40, 20 and 0 ms ago, and each tick writes at most one event. The first
  // four ticks catch up; the last two find nothing due.
  for (int i = 0; i < 6; ++i) rig.engine->tick();
  ASSERT_EQ(rig.events.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rig.events[i]["firstSample"], 480 * i);
  EXPECT_EQ(rig.engine->nextTick, TestClock::nowNs() + 20 * kMs);
  rig.clock.advanceMs(20);
  rig.engine->tick();
  EXPECT_EQ(rig.events.size(), 5u);
}

TEST_F(TickTest, HealthNamesTheFirstUnhealthyEndpointMicrophonesFirst) {
  struct Case {
    const char* name;
    std::function<void(Engine&)> harm;
    std::string unhealthy;  // "" when the tick writes its event
  };
  const auto age = [](std::unique_ptr<Endpoint>& endpoint, std::int64_t ms) {
    endpoint->lastCallbackMs.store(TestClock::nowMs() - ms);
  };
  // An age of 750 ms is still healthy and 751 is not. Where two endpoints are unhealthy,
  // microphones go before outputs and lower numbers before higher ones, whatever the order or kind
  // of harm.
  const std::vector<Case> cases = {
      {"all healthy", [](Engine&) {}, ""},
      {"microphone 750 ms old", [&](Engine& e) { age(e.inputs[1], 750); }, ""},
      {"microphone 751 ms old", [&](Engine& e) { age(e.inputs[1], 751); }, "native:in:mic2"},
      {"output 750 ms old", [&](Engine& e) { age(e.outputs[0], 750); }, ""},
      {"output 751 ms old, microphones healthy", [&](Engine& e) { age(e.outputs[1], 751); },
       "native:out:out2"},
      {"output failed", [](Engine& e) { e.outputs[0]->failed.store(true); }, "native:out:out1"},
      {"microphone failed and output stale",
       [&](Engine& e) {
         age(e.outputs[0], 5000);
         e.inputs[1]->failed.store(true);
       },
       "native:in:mic2"},
      {"output failed and microphone stale",
       [&](Engine& e) {
         e.outputs[0]->failed.store(true);
         age(e.inputs[1], 751);
       },
       "native:in:mic2"},
      {"both outputs failed",
       [](Engine& e) {
         e.outputs[1]->failed.store(true);
         e.outputs[0]->failed.store(true);
       },
       "native:out:out1"},
      {"both microphones failed",
       [](Engine& e) {
         e.inputs[1]->failed.store(true);
         e.inputs[0]->failed.store(true);
       },
       "native:in:mic1"},
      // Health comes before the lateness test: a stale device is reported, not resynchronised.
      {"stale and late",
       [&](Engine& e) {
         age(e.inputs[0], 900);
         // 400 ms is well past the lateness limit of 100 ms, so this tick would resynchronise
         // quietly if lateness were tested first.
         e.nextTick -= 400 * kMs;
       },
       "native:in:mic1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.events.clear();
    // The cases share one engine, so a `failed` flag set by one would otherwise decide the next.
    for (auto* list : {&rig.engine->inputs, &rig.engine->outputs}) {
      for (auto& endpoint : *list) endpoint->failed.store(false);
    }
    freshen();
    fillAll(1500);
    due(0);
    // The harm comes after the refill and the due time, because it changes a state that would
    // otherwise yield an event, and one case moves nextTick back from the value just set.
    c.harm(*rig.engine);
    const std::string message = failure([&] { rig.engine->tick(); });
    if (c.unhealthy.empty()) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(rig.events.size(), 1u);
    } else {
      EXPECT_EQ(message, kUnhealthy + c.unhealthy);
      EXPECT_TRUE(rig.events.empty());
      // The health check runs before any audio is taken, so a failing tick leaves the backlog
      // whole.
      EXPECT_EQ(backlog(0), 1500u);
    }
  }
}

// Faults raised on the device threads themselves reach the tick through `failed`.
TEST_F(TickTest, DeviceFaultsOnTheirOwnThreadsMakeTheTickFail) {
  struct Case {
    const char* name;
    std::function<void(EngineRig&)> fault;
    std::string unhealthy;
  };
  const std::vector<Case> cases = {
      {"output rerouted",
       [](EngineRig& r) { r.out(1).notify(ma_device_notification_type_rerouted); },
       "native:out:out1"},
      {"microphone stopped",
       [](EngineRig& r) { r.mic(2).notify(ma_device_notification_type_stopped); },
       "native:in:mic2"},
      {"microphone block with no room",
       [](EngineRig& r) {
         SampleRing& ring = r.engine->inputs[0]->ring;
         // Only 100 samples of room are left, so the device's block does not fit. The push is all
         // or nothing, which is why the size is unchanged afterwards.
         std::vector<float> filler(SampleRing::kCapacity - 100, 0.0f);
         ring.flush();
         ring.push(filler.data(), filler.size());
         r.mic(1).setManual(true);
         r.mic(1).stall(false);
         ASSERT_TRUE(r.mic(1).step(1));
         // The earlier backlog stays; only the block is lost.
         EXPECT_EQ(ring.size(), SampleRing::kCapacity - 100);
       },
       "native:in:mic1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case breaks its engine, so it gets its own. The test clock is shared by the whole
    // process: this rig's clock replaces the fixture's, whose engine must not be ticked from here
    // on.
    EngineRig fresh(2, 2);
    fresh.startWith(2, 2);
    fresh.quiesce();
    c.fault(fresh);
    // The fault is raised on another thread, so the flag may take a moment to appear. The poll
    // accepts any endpoint; the message checked below shows whether it was the right one.
    ASSERT_TRUE(eventually([&] {
      bool anyFailed = false;
      for (auto* list : {&fresh.engine->inputs, &fresh.engine->outputs}) {
        for (auto& endpoint : *list) anyFailed = anyFailed || endpoint->failed.load();
      }
      return anyFailed;
    }));
    // With fresh callback times only `failed` can make the tick throw; an old time would give the
    // same message without the flag.
    for (auto* list : {&fresh.engine->inputs, &fresh.engine->outputs}) {
      for (auto& endpoint : *list) endpoint->lastCallbackMs.store(TestClock::nowMs());
    }
    // The frame has to be due, or the tick returns before it checks health.
    fresh.engine->nextTick = TestClock::nowNs();
    EXPECT_EQ(failure([&] { fresh.engine->tick(); }), kUnhealthy + c.unhealthy);
  }
}

TEST_F(TickTest, FramesEventCarriesOneArrayPerMicrophoneInStartOrder) {
  // A backlog of 1440 consumes exactly 480 samples. 0.25 * 32767 = 8191.75 becomes 8191 and -0.5 *
  // 32767 = -16383.5 becomes -16383, both cut towards zero.
  fill(0, 1440, [](std::size_t) { return 0.25f; });
  fill(1, 1440, [](std::size_t) { return -0.5f; });
  due(0);
  rig.engine->tick();
  ASSERT_EQ(rig.events.size(), 1u);
  const json& event = rig.events[0];
  EXPECT_EQ(event.size(), 4u);
  EXPECT_EQ(event["type"], "frames");
  EXPECT_EQ(event["generation"], "g1");
  ASSERT_EQ(event["frames"].size(), 2u);
  EXPECT_EQ(event["frames"][0], json(std::vector<int>(480, 8191)));
  EXPECT_EQ(event["frames"][1], json(std::vector<int>(480, -16383)));
  // nlohmann::json writes object keys in alphabetical order, so firstSample opens the line and
  // type closes it. The two checks cover the first 30 and the last 43 characters.
  const std::string line = event.dump();
  EXPECT_EQ(line.substr(0, 30), R"({"firstSample":0,"frames":[[81)");
  EXPECT_EQ(line.substr(line.size() - 43), R"(-16383]],"generation":"g1","type":"frames"})");
}

TEST_F(TickTest, SamplesConvertToSixteenBitsSymmetricallyAndTruncated) {
  struct Case {
    float value;
    int expected;
  };
  // Values are limited to -1..1, multiplied by 32767 and cut towards zero, so -32768 does not
  // occur. 0.99999 gives 32766.67 and so 32766; 2^-15 gives just under 1 and so 0; 2^-14 gives
  // just under 2 and so 1.
  const Case cases[] = {{1.5f, 32767},
                        {1.0f, 32767},
                        {0.5f, 16383},
                        {-0.5f, -16383},
                        {-1.0f, -32767},
                        {-1.5f, -32767},
                        {0.0f, 0},
                        {-0.00001f, 0},
                        {0.99999f, 32766},
                        {-1.0000001f, -32767},
                        {3.0517578125e-05f, 0},
                        {6.103515625e-05f, 1}};
  const std::size_t count = std::size(cases);
  // A backlog of 1440 takes exactly 480 samples, which pass through unchanged.
  fill(0, 1440, [&](std::size_t i) { return cases[i % count].value; });
  // The second microphone needs a full frame too, or the tick would wait for it and write no
  // event.
  fill(1, 1440, [](std::size_t) { return 0.0f; });
  due(0);
  rig.engine->tick();
  ASSERT_EQ(rig.events.size(), 1u);
  const json& frame = rig.events[0]["frames"][0];
  // The 12 cases repeat 40 times over the 480 samples, and each output sample matches one input
  // sample without blending in its neighbours.
  for (std::size_t j = 0; j < 480; ++j) {
    EXPECT_EQ(frame[j].get<int>(), cases[j % count].expected) << "value " << cases[j % count].value;
  }
}

}  // namespace
}  // namespace orvel::testing
