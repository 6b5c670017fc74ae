// The command thread's wait over a backend whose device callbacks run on the thread that
// waits: what it watches while a configuration runs and while none does, and a tick that holds
// while the device messages that woke the thread wait to be dispatched behind a queued line.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine_rig.h"

namespace orvel::testing {
namespace {

// What one wait was asked to do.
struct Asked {
  int fd;
  bool interruptible;
  std::chrono::steady_clock::time_point deadline;
};

// The stand-in for a backend's wait: it records what it is asked and, when a line is to arrive
// during the wait, queues it and ends as a woken wait does when its interrupt holds. Until
// armed it answers that the callbacks run elsewhere, so that starting the devices waits as
// over any backend.
struct FakeWait {
  bool armed = false;
  bool lineArrives = false;
  bool lineQueued = false;
  bool interrupted = false;
  std::vector<Asked> asked;
};
FakeWait fake;

bool fakeWaitForCallbacks(ma_context*, int fd, Readiness,
                          std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>&, const std::function<bool()>* interrupt) {
  if (!fake.armed) return false;
  fake.asked.push_back({fd, interrupt != nullptr, deadline});
  fake.interrupted = false;
  if (fake.lineArrives) {
    fake.lineArrives = false;
    fake.lineQueued = true;
    fake.interrupted = interrupt != nullptr && (*interrupt)();
  }
  return true;
}

class EngineWaitTest : public ::testing::Test {
 protected:
  EngineWaitTest() : rig(1, 1, &fakeWaitForCallbacks) {
    fake = FakeWait{};
    rig.startWith(1, 1);
    rig.quiesce();
    fake.armed = true;
  }
  ~EngineWaitTest() override {
    fake.armed = false;
    ::close(lines);
  }

  // A frame is due now, with a backlog the tick takes a frame from.
  void frameDue() {
    SampleRing& ring = rig.engine->inputs.at(0)->ring;
    ring.flush();
    const std::vector<float> samples(960, 0.25f);
    ASSERT_TRUE(ring.push(samples.data(), samples.size()));
    for (auto* list : {&rig.engine->inputs, &rig.engine->outputs}) {
      for (auto& endpoint : *list) endpoint->lastCallbackMs.store(TestClock::nowMs());
    }
    rig.engine->nextTick = TestClock::nowNs();
  }

  void waitForWork() {
    rig.engine->waitForWork(lines, [] { return fake.lineQueued; });
  }

  EngineRig rig;
  const int lines = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

TEST_F(EngineWaitTest, ALineQueuedDuringTheWaitIsTakenBeforeTheMessagesThatWokeTheThread) {
  frameDue();
  // Nothing queued: the line descriptor is not watched, and the wait can be interrupted.
  fake.lineArrives = true;
  waitForWork();
  ASSERT_EQ(fake.asked.size(), 1u);
  EXPECT_EQ(fake.asked[0].fd, -1);
  EXPECT_TRUE(fake.asked[0].interruptible);
  ASSERT_TRUE(fake.interrupted);
  // Due, but the hand-overs are still to be dispatched: the tick holds.
  rig.engine->tick();
  EXPECT_TRUE(rig.events.empty());
  // The line is taken; the next wait carries the interrupted one on, by the same deadline, and
  // dispatches for certain; then the tick goes ahead.
  fake.lineQueued = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  waitForWork();
  ASSERT_EQ(fake.asked.size(), 2u);
  EXPECT_EQ(fake.asked[1].fd, lines);
  EXPECT_FALSE(fake.asked[1].interruptible);
  EXPECT_EQ(fake.asked[1].deadline, fake.asked[0].deadline);
  rig.engine->tick();
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0]["type"], "frames");
  // And the wait after that may be interrupted again.
  waitForWork();
  ASSERT_EQ(fake.asked.size(), 3u);
  EXPECT_EQ(fake.asked[2].fd, -1);
  EXPECT_TRUE(fake.asked[2].interruptible);
}

TEST_F(EngineWaitTest, ALineAlreadyWaitingOrNoConfigurationWatchesTheDescriptor) {
  frameDue();
  fake.lineQueued = true;
  waitForWork();
  fake.lineQueued = false;
  rig.engine->stop();
  waitForWork();
  ASSERT_EQ(fake.asked.size(), 2u);
  for (const Asked& asked : fake.asked) {
    EXPECT_EQ(asked.fd, lines);
    EXPECT_FALSE(asked.interruptible);
  }
}

}  // namespace
}  // namespace orvel::testing
