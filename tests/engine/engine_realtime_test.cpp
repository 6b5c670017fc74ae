// The endpoint's callbacks take no lock and allocate nothing: the allocation functions (and,
// outside ThreadSanitizer builds, pthread_mutex_lock) count what a thread does while it is
// marked as inside a callback. The callbacks are called directly and on the device threads
// of a running engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine_rig.h"
#include "realtime_watch.h"

namespace orvel::testing {
namespace {

using namespace ::orvel::test;

// Marks every callback of the virtual devices.
class Marking : public CallbackObserver {
 public:
  void beforeCallback() noexcept override {
    markInsideCallback(true);
    calls.fetch_add(1);
  }
  void afterCallback() noexcept override { markInsideCallback(false); }
  std::atomic<long> calls{0};
};

// Every atomic the callbacks share with the command thread works without a hidden lock.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

TEST(RealTime, WatchSeesAnAllocationAndALockInsideAMarkedRegion) {
  std::mutex mutex;
  resetRealtimeCounts();
  markInsideCallback(true);
  // Through a volatile pointer: the compiler may not drop a new/delete pair it can see.
  int* volatile allocated = new int(1);
  delete allocated;
  mutex.lock();
  mutex.unlock();
  markInsideCallback(false);
  EXPECT_EQ(realtimeCounts().allocations, 1);
  EXPECT_EQ(realtimeCounts().locks, countsLocks() ? 1 : 0);
  // Outside a marked region nothing is counted.
  int* volatile unmarked = new int(2);
  delete unmarked;
  EXPECT_EQ(realtimeCounts().allocations, 1);
}

TEST(RealTime, CallbacksCalledDirectlyNeitherAllocateNorLock) {
  auto speaker = std::make_unique<Endpoint>("native:out:x", false);
  auto microphone = std::make_unique<Endpoint>("native:in:x", true);
  ma_device speakerDevice{};
  speakerDevice.pUserData = speaker.get();
  ma_device microphoneDevice{};
  microphoneDevice.pUserData = microphone.get();
  const std::vector<std::int16_t> block(24000, 1200);
  std::vector<float> buffer(480, 0.25f);
  std::vector<float> filler(SampleRing::kCapacity - 500, 0.0f);
  speaker->append(block.data(), block.size());
  speaker->setVolume(0.5f);

  resetRealtimeCounts();
  markInsideCallback(true);
  Endpoint::audio(&speakerDevice, buffer.data(), nullptr, 480);  // plays queued audio
  Endpoint::audio(&speakerDevice, buffer.data(), nullptr, 258);  // a request of PipeWire's size
  speaker->flushRequested.store(true);
  Endpoint::audio(&speakerDevice, buffer.data(), nullptr, 480);  // flushes, then underruns
  Endpoint::audio(&microphoneDevice, nullptr, buffer.data(), 480);
  microphone->ring.push(filler.data(), filler.size());
  Endpoint::audio(&microphoneDevice, nullptr, buffer.data(), 480);  // overflows
  for (const ma_device_notification_type type :
       {ma_device_notification_type_started, ma_device_notification_type_stopped,
        ma_device_notification_type_rerouted, ma_device_notification_type_interruption_began,
        ma_device_notification_type_interruption_ended, ma_device_notification_type_unlocked}) {
    ma_device_notification notification{};
    notification.pDevice = &speakerDevice;
    notification.type = type;
    Endpoint::notification(&notification);
  }
  markInsideCallback(false);

  EXPECT_EQ(realtimeCounts().allocations, 0);
  EXPECT_EQ(realtimeCounts().locks, 0);
  // The calls did their work.
  EXPECT_EQ(speaker->callbacks.load(), 3u);
  EXPECT_TRUE(speaker->failed.load());
  EXPECT_TRUE(microphone->failed.load());
}

TEST(RealTime, DeviceThreadsNeitherAllocateNorLockWhileTheEngineRuns) {
  EngineRig rig(2, 2);
  Marking marking;
  rig.backend.setObserver(&marking);
  resetRealtimeCounts();
  rig.startWith(2, 2);
  rig.mic(1).notify(ma_device_notification_type_interruption_began);
  rig.mic(1).notify(ma_device_notification_type_interruption_ended);
  const std::vector<std::int16_t> block(480, 3000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool flushed = false;
  while (marking.calls.load() < 400 && std::chrono::steady_clock::now() < deadline) {
    rig.engine->tick();
    for (const auto& output : rig.engine->outputs) {
      if (output->ring.size() < 4800) output->append(block.data(), block.size());
      output->setVolume(output->volume.load() > 0.5f ? 0.25f : 1.0f);
    }
    if (!flushed && marking.calls.load() > 200) {
      rig.engine->outputs[1]->requestFlush();
      flushed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  rig.out(2).notify(ma_device_notification_type_rerouted);
  EXPECT_TRUE(eventually([&] { return rig.engine->outputs[1]->failed.load(); }));
  rig.engine->stop();
  rig.backend.setObserver(nullptr);

  EXPECT_GE(marking.calls.load(), 400);
  EXPECT_TRUE(flushed);
  EXPECT_FALSE(rig.events.empty());
  EXPECT_EQ(realtimeCounts().allocations, 0);
  EXPECT_EQ(realtimeCounts().locks, 0);
}

}  // namespace
}  // namespace orvel::testing
