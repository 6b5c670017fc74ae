// Starting a configuration over virtual devices: request validation, open and start
// failures with the devices of a partial start closed again, what miniaudio is asked for,
// the generation, output lookup and stop. Every failure leaves the engine idle.
#include <gtest/gtest.h>

#include <string>

#include "engine_rig.h"

namespace orvel::testing {
namespace {

using nlohmann::json;

// The count limits and the duplicate checks raise this one text, for microphones and outputs
// alike.
const std::string kSelection = "Select one to eight distinct microphones and up to eight outputs.";

// Each case begins with "g1" running, so a rejected request must also close devices that were
// already open, not just refuse to open new ones.
TEST(EngineStart, InvalidRequestsStopTheRunningConfigurationAndRaiseTheirMessage) {
  // Nine of each kind exist, so the two cases of nine fail on the count and not because a key is
  // unknown.
  EngineRig rig(9, 9);
  const auto mics = rig.micKeys(9);
  const auto outs = rig.outKeys(9);
  struct Case {
    const char* name;
    json request;
    std::string message;
  };
  // The table also pins down the order of the checks. The cases with a malformed `inputs` carry no
  // generation, yet the type error is what surfaces, so `inputs` is read before `generation`. A
  // key of the wrong direction is reported as disconnected, as is a uid without its prefix: lookup
  // compares the whole key within one direction.
  const std::vector<Case> cases = {
      {"no microphone", startRequest({}, {outs[0]}, "g2"), kSelection},
      {"nine microphones", startRequest(mics, {}, "g2"), kSelection},
      {"nine outputs", startRequest({mics[0]}, outs, "g2"), kSelection},
      {"microphone twice", startRequest({mics[0], mics[1], mics[0]}, {}, "g2"), kSelection},
      {"output twice", startRequest({mics[0]}, {outs[2], outs[2]}, "g2"), kSelection},
      {"output named as microphone", startRequest({mics[0], outs[1]}, {}, "g2"),
       "Selected device disconnected: native:out:out2"},
      {"microphone named as output", startRequest({mics[0]}, {mics[1]}, "g2"),
       "Selected device disconnected: native:in:mic2"},
      {"unknown device", startRequest({"native:in:nowhere"}, {}, "g2"),
       "Selected device disconnected: native:in:nowhere"},
      {"bare uid without prefix", startRequest({"mic1"}, {}, "g2"),
       "Selected device disconnected: mic1"},
      {"inputs missing", json{{"outputs", json::array()}, {"generation", "g2"}},
       "[json.exception.out_of_range.403] key 'inputs' not found"},
      {"outputs missing", json{{"inputs", {mics[0]}}, {"generation", "g2"}},
       "[json.exception.out_of_range.403] key 'outputs' not found"},
      {"inputs not an array", json{{"inputs", mics[0]}, {"outputs", json::array()}},
       "[json.exception.type_error.302] type must be array, but is string"},
      {"identifier not a string", json{{"inputs", {1}}, {"outputs", json::array()}},
       "[json.exception.type_error.302] type must be string, but is number"},
      {"generation not a string",
       json{{"inputs", {mics[0]}}, {"outputs", {outs[0]}}, {"generation", 7}},
       "[json.exception.type_error.302] type must be string, but is number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.startWith(1, 1);
    // Proves that the failure of the previous case left the engine able to start again.
    ASSERT_EQ(rig.engine->generation, "g1");
    // `failure` yields the text of the exception, which is compared whole, so the wording is part
    // of the contract.
    EXPECT_EQ(failure([&] { rig.engine->start(c.request); }), c.message);
    EXPECT_TRUE(rig.idle());
    EXPECT_TRUE(rig.allClosed());
  }
}

// Eight is the largest count allowed. Together with the cases of nine above, this fixes both
// limits from either side.
TEST(EngineStart, EightMicrophonesAndEightOutputsAreAccepted) {
  EngineRig rig(8, 8);
  rig.startWith(8, 8);
  EXPECT_EQ(rig.engine->inputs.size(), 8u);
  EXPECT_EQ(rig.engine->outputs.size(), 8u);
  // Rig devices are numbered from 1 and the engine's lists from 0. Endpoints must keep the order
  // of the request, because later results are matched to devices by position.
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(rig.engine->inputs[static_cast<std::size_t>(i - 1)]->key, rig.mic(i).key());
    EXPECT_EQ(rig.engine->outputs[static_cast<std::size_t>(i - 1)]->key, rig.out(i).key());
  }
  EXPECT_EQ(rig.backend.openDevices(), 16);
}

// Duplicates are looked for within one list at a time. Here the uid is the same but the keys
// differ in their prefix, `native:in:` against `native:out:`.
TEST(EngineStart, SameUidAsMicrophoneAndOutputIsAllowed) {
  TestClock clock;
  VirtualBackend backend;
  backend.add("Headset", "usb-42", Direction::capture);
  backend.add("Headset", "usb-42", Direction::playback);
  // Declared after the clock and the backend, so the engine is destroyed first, while both still
  // exist.
  Engine engine(backend.audioBackend(), [](const json&) {});
  // Four times real speed: the wait of at least half a second inside `start` costs about 125 ms of
  // real time.
  clock.run(4.0);
  engine.start(startRequest({"native:in:usb-42"}, {"native:out:usb-42"}, "g"));
  clock.run(1.0);
  EXPECT_EQ(engine.generation, "g");
  EXPECT_TRUE(engine.inputs.at(0)->input);
  EXPECT_FALSE(engine.outputs.at(0)->input);
}

// The third of four microphones fails in one way or another: the two before it are closed
// again, the fourth is never opened, and the engine is idle.
TEST(EngineStart, FailureOfTheThirdMicrophoneClosesTheFirstTwo) {
  struct Case {
    const char* name;
    // Applied to microphone 3 before the start, so the first two open normally.
    std::function<void(VirtualDevice&)> fault;
    std::string message;
    // Successful inits of the third device: 1 when it opens but will not start, 0 when it never
    // gets that far.
    int thirdInits;
  };
  // A refused init puts the miniaudio code in the message, while a refused start does not. The
  // second case writes -300 out as a literal, so a change in how the code is printed shows up even
  // if the constant is used everywhere else.
  const std::vector<Case> cases = {
      {"init refused", [](VirtualDevice& d) { d.failInit(MA_ACCESS_DENIED); },
       "Cannot open selected device (" + std::to_string(MA_ACCESS_DENIED) + "): native:in:mic3", 0},
      {"init refused, other code", [](VirtualDevice& d) { d.failInit(MA_DEVICE_NOT_INITIALIZED); },
       "Cannot open selected device (-300): native:in:mic3", 0},
      {"start refused", [](VirtualDevice& d) { d.failStart(MA_FAILED_TO_START_BACKEND_DEVICE); },
       "Cannot start selected device: native:in:mic3", 1},
      {"unplugged", [](VirtualDevice& d) { d.setPresent(false); },
       "Selected device disconnected: native:in:mic3", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps the counters at zero and stops one fault from reaching the
    // next case.
    EngineRig rig(4, 1);
    c.fault(rig.mic(3));
    EXPECT_EQ(
        failure([&] { rig.engine->start(startRequest(rig.micKeys(4), rig.outKeys(1), "g")); }),
        c.message);
    EXPECT_TRUE(rig.idle());
    EXPECT_TRUE(rig.allClosed());
    EXPECT_EQ(rig.mic(1).inits(), 1);
    EXPECT_EQ(rig.mic(2).inits(), 1);
    // `inits` counts successes and `initAttempts` counts tries, which is why a refused init leaves
    // this at 0.
    EXPECT_EQ(rig.mic(3).inits(), c.thirdInits);
    EXPECT_EQ(rig.mic(3).starts(), 0);
    // Microphone 2 has run even when microphone 3 refused its init, so a device is opened and
    // started before the next one is touched.
    EXPECT_EQ(rig.mic(2).starts(), 1);
    EXPECT_EQ(rig.mic(4).initAttempts(), 0);
    // Outputs come after the microphones, so a microphone failure leaves them untouched.
    EXPECT_EQ(rig.out(1).initAttempts(), 0);
  }
}

// The faulty output is the last of four devices, so three are already running when the start
// fails.
TEST(EngineStart, FailureOfAnOutputClosesEveryMicrophone) {
  EngineRig rig(2, 2);
  rig.out(2).failStart(MA_ERROR);
  EXPECT_EQ(failure([&] { rig.engine->start(startRequest(rig.micKeys(2), rig.outKeys(2), "g")); }),
            "Cannot start selected device: native:out:out2");
  EXPECT_TRUE(rig.idle());
  EXPECT_TRUE(rig.allClosed());
  // Exactly one uninit: the cleanup must not close the same device twice.
  EXPECT_EQ(rig.out(1).uninits(), 1);
}

TEST(EngineStart, EnumerationFailureWhileOpeningRaisesTheEndpointMessage) {
  EngineRig rig(1, 0);
  // Set after the rig is built, so that it strikes the enumeration done by `start`. The message
  // must differ from that of a missing device, since nothing is known about the device itself.
  rig.backend.failEnumeration(MA_ERROR);
  EXPECT_EQ(failure([&] { rig.engine->start(startRequest(rig.micKeys(1), {}, "g")); }),
            "Could not enumerate endpoints.");
  EXPECT_TRUE(rig.idle());
  EXPECT_EQ(rig.mic(1).initAttempts(), 0);
}

// At 24000 samples a second, 20 ms is 480 samples, the same length as one microphone's array in a
// frames event.
TEST(EngineStart, EachDeviceIsAskedForTwentyMillisecondPeriodsOfMonoFloatAt24k) {
  EngineRig rig(1, 1);
  rig.startWith(1, 1);
  for (VirtualDevice* device : {&rig.mic(1), &rig.out(1)}) {
    SCOPED_TRACE(device->name);
    const DeviceRequest request = device->lastRequest();
    EXPECT_EQ(request.type,
              device == &rig.mic(1) ? ma_device_type_capture : ma_device_type_playback);
    EXPECT_EQ(request.format, ma_format_f32);
    EXPECT_EQ(request.channels, 1u);
    EXPECT_EQ(request.sampleRate, 24000u);
    EXPECT_EQ(request.periodSizeInMilliseconds, 20u);
    // miniaudio prefers a period given in frames when it is not zero, so this must stay 0 for the
    // 20 ms to count.
    EXPECT_EQ(request.periodSizeInFrames, 0u);
    EXPECT_EQ(request.shareMode, ma_share_mode_shared);
    // The device is chosen by its id record, never as the system default.
    EXPECT_TRUE(request.hasDeviceId);
  }
}

// The generation is read last, after the devices have opened and the readiness wait is over.
// Failing that late must still close everything.
TEST(EngineStart, MissingGenerationFailsOnlyAfterTheDevicesRan) {
  EngineRig rig(2, 1);
  // Twice real speed: the devices are closed soon after the half second, within the time the
  // engine gives a close.
  rig.clock.run(2.0);
  const std::int64_t begin = TestClock::nowNs();
  json request = startRequest(rig.micKeys(2), rig.outKeys(1), "");
  // The key is removed, not left empty, because an empty generation is accepted.
  request.erase("generation");
  EXPECT_EQ(failure([&] { rig.engine->start(request); }),
            "[json.exception.out_of_range.403] key 'generation' not found");
  EXPECT_GE(TestClock::nowNs() - begin, 500'000'000);
  // Half a second holds 25 periods of 20 ms. Ten is a loose bound that tolerates slow scheduling.
  EXPECT_GE(rig.mic(1).periods(), 10u);
  EXPECT_GE(rig.out(1).periods(), 10u);
  EXPECT_TRUE(rig.idle());
  EXPECT_TRUE(rig.allClosed());
}

TEST(EngineStart, SuccessfulStartAdoptsTheGenerationAndSetsTheFrameClock) {
  EngineRig rig(1, 1);
  rig.clock.run(4.0);
  const std::int64_t begin = TestClock::nowNs();
  rig.engine->start(startRequest(rig.micKeys(1), rig.outKeys(1), "conversation-7"));
  const std::int64_t end = TestClock::nowNs();
  EXPECT_EQ(rig.engine->generation, "conversation-7");
  EXPECT_EQ(rig.engine->firstSample, 0u);
  // The readiness wait lasts at least half a second; the first event is due 80 ms after it.
  EXPECT_GE(end - begin, 500'000'000);
  EXPECT_GT(rig.engine->nextTick, end - 80'000'000 + 0);
  // The due time is the end of the wait plus 80 ms, and the wait ends before `start` returns, so
  // `end` plus 80 ms is the upper bound.
  EXPECT_LE(rig.engine->nextTick, end + 80'000'000);
  // At least 500 ms of waiting plus the 80 ms of lead gives 580 ms after `begin`.
  EXPECT_GE(rig.engine->nextTick, begin + 580'000'000);
}

TEST(EngineStart, EmptyGenerationRunsTheDevicesButStaysIdleTowardTicks) {
  EngineRig rig(1, 1);
  rig.clock.run(4.0);
  rig.engine->start(startRequest(rig.micKeys(1), rig.outKeys(1), ""));
  EXPECT_TRUE(rig.engine->generation.empty());
  EXPECT_EQ(rig.backend.openDevices(), 2);
  // Even an unhealthy endpoint is not examined while the generation is empty.
  rig.quiesce();
  rig.engine->inputs[0]->failed.store(true);
  // Two seconds is far past both the 80 ms lead and the 750 ms callback limit, so a tick that
  // looked at either would act.
  rig.clock.advanceMs(2000);
  EXPECT_EQ(failure([&] { rig.engine->tick(); }), "");
  EXPECT_TRUE(rig.events.empty());
}

TEST(EngineStart, StartWhileActiveReplacesTheConfiguration) {
  EngineRig rig(2, 2);
  rig.startWith(1, 1);
  rig.clock.run(2.0);
  // The new configuration shares no device with the old one, so the closed state of the first pair
  // can only come from the replacement.
  rig.engine->start(startRequest({rig.mic(2).key()}, {rig.out(2).key()}, "g2"));
  EXPECT_EQ(rig.engine->generation, "g2");
  EXPECT_TRUE(rig.mic(1).closed());
  EXPECT_TRUE(rig.out(1).closed());
  EXPECT_EQ(rig.backend.openDevices(), 2);
}

TEST(EngineOutput, FindsOnlyActiveOutputsByExactIdentifier) {
  EngineRig rig(2, 2);
  rig.startWith(2, 2);
  // Compares addresses: the lookup hands back the engine's own endpoint, not a copy.
  EXPECT_EQ(&rig.engine->output(rig.out(2).key()), rig.engine->outputs[1].get());
  const std::string notPart = "Output is not part of the active configuration.";
  // The near misses are a key one character short, one character long, and the right uid under the
  // wrong direction. They rule out matching by prefix or by uid alone.
  for (const std::string& id :
       {rig.mic(1).key(), std::string("native:out:out"), std::string("native:out:out21"),
        std::string("native:in:out1"), std::string("")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(failure([&] { rig.engine->output(id); }), notPart);
  }
  // A failed lookup leaves the configuration running, unlike a failed start.
  EXPECT_EQ(rig.engine->generation, "g1");
  rig.engine->stop();
  // The same key was found before the stop, so the engine holds no stale endpoint afterwards.
  EXPECT_EQ(failure([&] { rig.engine->output(rig.out(2).key()); }), notPart);
}

// Stop is tried before the first start, while running, and a second time in a row. Callers need
// not track whether the engine is active.
TEST(EngineStop, ClosesEverythingAndIsSafeWhenIdle) {
  EngineRig rig(2, 2);
  rig.engine->stop();
  EXPECT_TRUE(rig.idle());
  rig.startWith(2, 2);
  rig.engine->stop();
  EXPECT_TRUE(rig.idle());
  EXPECT_TRUE(rig.allClosed());
  rig.engine->stop();
  EXPECT_TRUE(rig.idle());
}

TEST(EngineStop, DestroyingTheEngineClosesEveryDevice) {
  EngineRig rig(2, 2);
  rig.startWith(2, 2);
  // No stop comes first, so the closing must be done by the destructor.
  rig.engine.reset();
  EXPECT_TRUE(rig.allClosed());
}

}  // namespace
}  // namespace orvel::testing
