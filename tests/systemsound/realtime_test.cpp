// The IO block on the simulated platform's real-time thread allocates nothing: a counting
// allocation hook watches every allocation made inside an IO block invocation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

#include "capture.h"
#include "simulated_platform.h"

namespace {
std::atomic<int> allocationsInsideIOBlock{0};
}  // namespace

// Kept out of line: inlined into a caller, GCC pairs the malloc with a delete and warns.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (orvel::SimulatedPlatform::insideIOBlock()) allocationsInsideIOBlock.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace orvel {
namespace {

void waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(RealTime, HookSeesAnAllocationInsideAnIOBlock) {
  SimulatedPlatform platform;
  AudioObject device = 0, tap = 0;
  TapDescription description;
  description.uuid = platform.newUuid();
  ASSERT_EQ(platform.createProcessTap(description, tap), 0);
  AggregateDeviceDescription aggregate;
  aggregate.taps.push_back({description.uuid, true});
  ASSERT_EQ(platform.createAggregateDevice(aggregate, device), 0);
  std::atomic<int> calls{0};
  IOProcHandle proc = nullptr;
  const IOBlock allocating = [](void* context, const IOBufferList*) {
    // Through a volatile pointer: the compiler may not drop a new/delete pair it can see.
    int* volatile allocated = new int(1);
    delete allocated;
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
  };
  allocationsInsideIOBlock.store(0);
  ASSERT_EQ(platform.createIOProc(device, allocating, &calls, proc), 0);
  ASSERT_EQ(platform.startDevice(device, proc), 0);
  waitFor([&] { return calls.load() >= 3; });
  platform.stopDevice(device, proc);
  platform.destroyIOProc(device, proc);
  platform.destroyAggregateDevice(device);
  platform.destroyProcessTap(tap);
  EXPECT_GE(allocationsInsideIOBlock.load(), 3);
}

TEST(RealTime, CaptureIOBlockAllocatesNothingInAnyOfItsPaths) {
  struct Case {
    const char* name;
    StreamFormat format;
    std::uint32_t period;
  };
  const std::vector<Case> cases = {
      {"interleaved stereo", floatFormat(48000, 2, true), 0},
      {"per-channel 8 channels", floatFormat(96000, 8, false), 0},
      {"every invocation dropped", floatFormat(48000, 2, true), 33000},
  };
  for (const Case& c : cases) {
    SimulatedPlatform platform;
    platform.addProcess({3, 99999, 440, 0.2});
    platform.setFormat(c.format);
    platform.setPeriodFrames(c.period);
    allocationsInsideIOBlock.store(0);
    {
      Capture capture(platform);
      ASSERT_EQ(capture.open(getpid()), "") << c.name;
      // Nobody drains the ring, so it fills up and later invocations are dropped.
      waitFor([&] { return capture.callbacks.load() >= (c.period ? 2u : 80u); });
      if (c.period == 0) {
        // The tap changes its layout under the running block: the flag path.
        platform.setFormat(floatFormat(48000, 1, true));
        waitFor([&] { return capture.formatChanged.load(); });
        EXPECT_TRUE(capture.formatChanged.load()) << c.name;
        EXPECT_GT(capture.dropped.load(), 0u) << c.name;
        // Whole invocations (a hundredth of a second each) up to the last that fitted.
        const auto perCall =
            static_cast<std::uint64_t>(c.format.sampleRate / 100) * c.format.channelsPerFrame;
        EXPECT_EQ(capture.ring.size(), 65536u - 65536u % perCall) << c.name;
      } else {
        EXPECT_EQ(capture.dropped.load(), capture.callbacks.load()) << c.name;
      }
    }
    EXPECT_EQ(allocationsInsideIOBlock.load(), 0) << c.name;
  }
}

}  // namespace
}  // namespace orvel
