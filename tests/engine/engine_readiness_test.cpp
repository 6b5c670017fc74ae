// The readiness wait of a start: every device must call back steadily before the
// configuration becomes active, or after four seconds the start fails with the combination
// message and every device is closed. The test clock runs fast so that the four seconds
// pass in about half a second; the pacing of the virtual devices follows the same clock.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine_rig.h"

namespace orvel::testing {
namespace {

const std::string kCombination =
    "This device combination cannot keep every microphone and earpiece active. Try USB "
    "headsets or different Bluetooth hardware.";

// True once the readiness wait runs: only its passes (and the reset just before them)
// flush a microphone ring, so the first microphone's read position leaves 0.
std::function<bool()> waiting(EngineRig& rig) {
  return [&rig] {
    return rig.backend.inspectUserData(rig.mic(1), [](void* endpoint) {
      return static_cast<Endpoint*>(endpoint)->ring.readPosition() > 0;
    });
  };
}

// `device` stays silent until the readiness wait runs and then sends `type` before it calls
// back again. Were it calling back all along, a device thread kept off the processor for one
// pass of the wait, just as the wait began, could leave the wait seeing it steady before the
// notification came (seen once under ThreadSanitizer on a loaded machine).
void notifyFirstOnceWaiting(EngineRig& rig, VirtualDevice& device,
                            ma_device_notification_type type) {
  device.stall(true);
  device.notifyWhen(type, [&device, waited = waiting(rig)] {
    if (!waited()) return false;
    device.stall(false);
    return true;
  });
}

struct Case {
  const char* name;
  std::function<void(EngineRig&)> fault;
  bool starts;
};

TEST(EngineReadiness, EveryDeviceMustCallBackSteadilyWithinFourSeconds) {
  const std::vector<Case> cases = {
      {"all healthy", [](EngineRig&) {}, true},
      {"microphone never calls back", [](EngineRig& rig) { rig.mic(2).stall(true); }, false},
      {"output never calls back", [](EngineRig& rig) { rig.out(1).stall(true); }, false},
      {"output stops after five periods", [](EngineRig& rig) { rig.out(2).stallAfter(5); }, false},
      // Enough callbacks, but the last one is older than 249 ms when the half second is up.
      {"microphone stops after twelve periods", [](EngineRig& rig) { rig.mic(1).stallAfter(12); },
       false},
      // One period every 500 ms: fewer than ten callbacks in four seconds.
      {"microphone far too slow", [](EngineRig& rig) { rig.mic(1).setSpeed(1.0 / 25.0); }, false},
      {"microphone stopped during the wait",
       [](EngineRig& rig) {
         notifyFirstOnceWaiting(rig, rig.mic(2), ma_device_notification_type_stopped);
       },
       false},
      {"output rerouted during the wait",
       [](EngineRig& rig) {
         notifyFirstOnceWaiting(rig, rig.out(1), ma_device_notification_type_rerouted);
       },
       false},
      {"interruption notifications are harmless",
       [](EngineRig& rig) {
         rig.mic(1).notifyWhen(ma_device_notification_type_interruption_began, waiting(rig));
         rig.out(2).notifyWhen(ma_device_notification_type_interruption_ended, waiting(rig));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig(2, 2);
    c.fault(rig);
    // Four seconds pass in half a second (a start that has to succeed gets more slack); the
    // devices of a failed start are then closed in real time.
    const std::int64_t begin = TestClock::nowNs();
    rig.clock.run(c.starts ? 4.0 : 8.0, begin + 4'300'000'000);
    const std::string message =
        failure([&] { rig.engine->start(startRequest(rig.micKeys(2), rig.outKeys(2), "g")); });
    const std::int64_t waited = TestClock::nowNs() - begin;
    if (c.starts) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(rig.engine->generation, "g");
      EXPECT_EQ(rig.backend.openDevices(), 4);
    } else {
      EXPECT_EQ(message, kCombination);
      EXPECT_GE(waited, 4'000'000'000);
      EXPECT_TRUE(rig.idle());
      EXPECT_TRUE(rig.allClosed());
    }
  }
}

// What a device did before every device was open is forgotten: a failure flag raised then
// is cleared, and the microphones' early audio is dropped.
TEST(EngineReadiness, FailureBeforeTheWaitIsForgotten) {
  EngineRig rig(1, 1);
  rig.mic(1).setSignal([](std::uint64_t) { return 0.5f; });
  rig.startWith(1, 1);
  rig.quiesce();
  EXPECT_FALSE(rig.engine->inputs[0]->failed.load());
  // The last pass of the wait flushed the ring; what is there arrived after it.
  EXPECT_LT(rig.engine->inputs[0]->ring.size(), 4u * 480u);
}

}  // namespace
}  // namespace orvel::testing
