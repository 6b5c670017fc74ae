// Closing devices never hangs the engine: a device whose thread does not let go is left to
// a closing thread of its own, which frees the endpoint only once the library has really
// closed the device, however long that takes. Meanwhile the device keeps calling back into
// its endpoint; the sanitizer builds show that no callback touches freed memory.
#include <gtest/gtest.h>

#include "engine_rig.h"

namespace orvel::testing {
namespace {

bool waitUntilClosed(VirtualDevice& device) {
  return eventually([&device] { return device.closed(); });
}

TEST(EngineClose, StopReturnsWhileADeviceCannotBeClosedAndTheEngineStartsAgain) {
  EngineRig rig(2, 1);
  rig.startWith(2, 1);
  rig.mic(1).holdClose(true);
  rig.clock.run(2.0);
  rig.engine->stop();
  EXPECT_TRUE(rig.idle());
  EXPECT_TRUE(rig.mic(2).closed());
  EXPECT_TRUE(rig.out(1).closed());
  EXPECT_FALSE(rig.mic(1).closed());

  rig.clock.run(4.0);
  rig.engine->start(startRequest({rig.mic(2).key()}, rig.outKeys(1), "g2"));
  EXPECT_EQ(rig.engine->generation, "g2");

  // The held device still calls back into the endpoint that is waiting to be freed.
  const std::uint64_t periods = rig.mic(1).periods();
  EXPECT_TRUE(eventually([&] { return rig.mic(1).periods() >= periods + 5; }));
  rig.mic(1).holdClose(false);
  EXPECT_TRUE(waitUntilClosed(rig.mic(1)));
}

TEST(EngineClose, DestroyingTheEngineReturnsWhileADeviceCannotBeClosed) {
  EngineRig rig(1, 1);
  rig.startWith(1, 1);
  rig.out(1).holdClose(true);
  rig.clock.run(2.0);
  rig.engine.reset();
  EXPECT_TRUE(rig.mic(1).closed());
  EXPECT_FALSE(rig.out(1).closed());
  // When the device finally lets go, its closing thread finishes inside the library.
  rig.out(1).holdClose(false);
  EXPECT_TRUE(waitUntilClosed(rig.out(1)));
}

}  // namespace
}  // namespace orvel::testing
